#pragma once
// The user's settings file "user_settings.yaml": written only by the control
// panel, read back by the control panel into its strategy page and by the
// trader through load_cfg. Both readers go through parse_yaml, so what the
// window writes is read with the same YAML rules everywhere.
//
// The file is always written whole, in the form the settings always had:
// block style, keys sorted, two-blank indent, list items at their key's
// indentation, reals in their shortest form with a decimal, flags as
// true/false, ASCII only, quotes only where YAML needs them.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

inline constexpr std::string_view kUserSettingsFile = "user_settings.yaml";

// What the control panel writes. The defaults are the strategy page's.
struct UserSettings {
  std::string symbol_a = "BTC/USDT:USDT";
  std::string symbol_b = "ETH/USDT:USDT";
  double hedge_ratio = 0.5;
  double notional_per_leg = 160.0;
  double z_entry_threshold = 3.0;
  bool sound_alerts = false;
};

// Settings that must not reach the file (the trader would refuse it at its
// start, or trade with a value that disables its checks).
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text as one YAML scalar that reads back as exactly that text: plain
// where the plain form reads back as the same text ("BTC/USDT:USDT", "1e3",
// "-x"), single-quoted where YAML would read it as something else or as
// structure ('yes', 'null', '~', 'a: b', '#x', '- x', ' x'), double-quoted
// with escapes for control characters, line breaks and anything outside
// ASCII ("\xE9", "\u20AC", "\U0001F600").
std::string yaml_text_scalar(std::string_view text);

// A finite real as a YAML float: the shortest form that reads back, with a
// decimal point ("160.0", "0.5", "1.0e-06", "1.0e+16"): without the point
// YAML would read "1e-06" as text. Throws SettingsError for nan and inf.
std::string yaml_real(double v);

// Throws SettingsError unless the notional and the z threshold are finite
// numbers above 0 (a threshold of 0 or below would enter at every flat tick)
// and the hedge ratio is finite.
void check_user_settings(const UserSettings& s);

// The file's text; checks first.
std::string user_settings_yaml(const UserSettings& s);

// Checks, then replaces the file at `path` atomically (a failed write leaves
// the old file whole). Throws SettingsError or std::system_error.
void write_user_settings(const std::filesystem::path& path, const UserSettings& s);

// The file as the strategy page reads it back, in the order the page applies
// it. Each part is present only when reading got that far: the page keeps
// what earlier parts set when a later one fails, and `error` says why.
struct UserSettingsView {
  bool exists = false;
  // Leg A and leg B (default BTC then ETH).
  std::optional<std::string> symbol_a;
  std::optional<std::string> symbol_b;
  // The entries' texts as the values read ("160.0", "200", "abc").
  std::optional<std::string> notional_text;
  std::optional<std::string> z_text;
  // hedge_ratio equals 1 (1, 1.0 or true).
  std::optional<bool> hedge_is_one;
  std::optional<bool> sound_alerts;
  std::optional<std::string> error;
};

// Reads `path` with parse_yaml. A missing file gives `exists` false and
// nothing else; no part throws.
UserSettingsView read_user_settings(const std::filesystem::path& path);

// A value's text as the settings always showed it in an entry: reals in
// their shortest form ("160.0"), integers as digits, texts as they are,
// flags as True/False, null as None.
std::string settings_value_text(const nlohmann::ordered_json& v);

}  // namespace orvane
