#pragma once
// Numbers read from the trader's own files and settings, converted the way
// the rest of the system converts them: a number as it is, a flag as 1 or
// 0, a text that holds a number; anything else is an error whose text names
// the value.

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orvane::trader_detail {

// A real: numbers, flags, and texts that read as a real ("1e-3", " 42 ").
// Throws std::invalid_argument otherwise.
double to_real(const nlohmann::ordered_json& value);

// A whole number: integers, reals truncated toward zero, flags, and texts
// that hold an integer. Throws std::invalid_argument otherwise.
std::int64_t to_integer(const nlohmann::ordered_json& value);

}  // namespace orvane::trader_detail
