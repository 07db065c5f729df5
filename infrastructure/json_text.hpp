#pragma once
// JSON text as the program writes it into files and shared memory: map order
// kept, reals in their shortest round-trip form with ".0" on whole numbers
// ("0.0", "160.0", "1e-06"), non-finite reals as null.

#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

struct JsonStyle {
  const char* item_separator = ", ";
  const char* key_separator = ": ";
  bool ensure_ascii = true;  // every character outside ASCII as a \u escape
};

inline constexpr JsonStyle kJsonSpaced{};                          // ", " and ": ", ASCII only
inline constexpr JsonStyle kJsonCompact{",", ":", false};         // no blanks, UTF-8 kept

void dump_json(std::string& out, const nlohmann::ordered_json& value, const JsonStyle& style = kJsonSpaced);
std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style = kJsonSpaced);

// Appends `s` as a JSON string literal (quotes included).
void dump_json_string(std::string& out, std::string_view s, bool ensure_ascii);
// Appends a real: shortest round-trip form, or null when not finite.
void dump_json_real(std::string& out, double v);

}  // namespace orvane
