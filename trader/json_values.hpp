#pragma once
// Numbers read from the trader's own files and settings, converted the way
// the rest of the system converts them: a number as it is, a flag as 1 or
// 0, a text that holds a number; anything else is an error whose text names
// the value (a text by its first bytes, a list or map by its type).
//
// And the one road by which the trader reads its state files: bounded in
// size and depth, in work that grows with the file alone, every real finite.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::trader_detail {

// A real: numbers, flags, and texts that read as a real ("1e-3", " 42 ").
// Throws std::invalid_argument otherwise.
double to_real(const nlohmann::ordered_json& value);

// A whole number: integers, reals truncated toward zero, flags, and texts
// that hold an integer. Throws std::invalid_argument otherwise.
std::int64_t to_integer(const nlohmann::ordered_json& value);

// What an error text shows of a value: a number or a flag as written, a
// text by its first bytes, a list or a map by its type.
std::string shown_value(const nlohmann::ordered_json& value);

// The state files hold a few hundred bytes; a file larger than this is no
// file the trader wrote, and reading it whole would only stall the start.
inline constexpr std::uintmax_t kMaxStateFileBytes = 64 * 1024;
// Each state file is one map of plain values; one level more leaves room
// for a value that is a list or a map of plain values.
inline constexpr int kMaxStateDepth = 2;

// A state file read whole and parsed: at most kMaxStateFileBytes, nested at
// most kMaxStateDepth deep (key order kept, a repeated key's last value).
// Throws std::system_error for a file that does not open or read,
// std::invalid_argument for one that is too large or does not read as such
// JSON; the texts show the path and no more than a few bytes of the file.
nlohmann::ordered_json read_state_file(const std::filesystem::path& path);

// A real of a state file: as to_real, and finite, else
// std::invalid_argument naming `key`. A value written as nan or inf reads
// like one that does not read at all.
double to_finite_real(const nlohmann::ordered_json& value, std::string_view key);

}  // namespace orvane::trader_detail
