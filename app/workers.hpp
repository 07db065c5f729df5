#pragma once
// The worker entries of the executable: each runs one worker's main on an
// event loop of its own, with the worker's output route, until it ends.

#include <optional>

namespace orvane::app {

// The trader process: standard output and standard error go through the
// diagnostics logger (APP_DIR + "system.orvanelog"); the trader's main runs
// to its end. An interrupt before the trader's own signal handling is in
// place ends it quietly; any other error is reported as
// "CRITICAL ERROR IN TRADER: " + its text, then its error chain. Returns the
// exit status, 0. `log_fd`: the control panel's log channel, not used yet.
int run_trader(std::optional<int> log_fd);

}  // namespace orvane::app
