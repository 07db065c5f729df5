#pragma once
// The trading infrastructure library shared by the worker processes.

#include "infrastructure/config.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/exchange_adapter.hpp"
#include "infrastructure/exchange_manager.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/performance.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
