/*
 * Turns the settings into YAML text and reads such a file back for display. Writing checks the
 * numbers first, builds the whole text in memory and only then hands it to the atomic file write.
 * A symbol is decoded to code points, analysed for the styles it permits, written in the candidate
 * styles and parsed again to prove that a candidate gives the text back. Reading fills the view
 * part by part, so a failure leaves the earlier parts set and puts its message in the view.
 */
#include "infrastructure/user_settings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#include "infrastructure/text_format.hpp"
#include "infrastructure/yaml_values.hpp"
#include "platform/files.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // A fault leaves `i` where it was, so the loop must end here or it would meet the same bytes
    // forever.
    if (next_code_point(s, i, cp) != Utf8Fault::none) throw SettingsError("text is not valid UTF-8");
    out.push_back(cp);
  }
  return out;
}

// A carriage return is blank but no break here. It still forces double quotes, because analyze()
// counts it as special.
bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_break(char32_t c) { return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c); }

// Which styles may carry a scalar, by the rules of the YAML writer the
// settings were always written with (no unicode allowed, block context).
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// Both styles start as allowed and are only ever withdrawn. Double quotes need no flag, since they
// can carry any text and remain as the last resort.
Analysis analyze(const std::vector<char32_t>& s, std::string_view utf8) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  if (utf8.starts_with("---") || utf8.starts_with("...")) block_indicators = true;

  // The start of the text counts as following white space and its end as preceding it.
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = s.size() == 1 || is_blank_or_break(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    if (i == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos) block_indicators = true;
      if ((ch == U'?' || ch == U':') && followed_by_whitespace) block_indicators = true;
      if (ch == U'-' && followed_by_whitespace) block_indicators = true;
    } else {
      // In "a: b" the colon stands before a blank and reads as a map key, so plain is ruled out.
      // In "BTC/USDT:USDT" a letter follows and plain stays possible. "a:" is ruled out too,
      // because the end counts as white space.
      if (ch == U':' && followed_by_whitespace) block_indicators = true;
      if (ch == U'#' && preceded_by_whitespace) block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) special = true;  // ASCII only

    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i + 1 == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i + 1 == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = is_blank_or_break(ch);
    // Set for the next round: the character after s[i + 1] is s[i + 2].
    followed_by_whitespace = i + 2 >= s.size() || is_blank_or_break(s[i + 2]);
  }
  if (leading_space || leading_break || trailing_space || trailing_break) a.allow_block_plain = false;
  if (break_space) a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_block_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

// Whether a plain scalar would be read as a text, not as null, a flag, a
// number, a date, a merge key or a value key (the YAML 1.1 implicit types
// the settings' writer knew; the reader knows a subset of them).
bool plain_reads_as_text(const std::string& s) {
  // Built once, on first use. regex_match needs the whole text to match, so "no" is caught but
  // "nothing" is not.
  static const std::regex kImplicit(
      // null
      "~|null|Null|NULL|"
      // bool
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      // int
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|"
      // float
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)|"
      // merge, value
      "<<|=|"
      // timestamp
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  // An empty plain item would read as null, so an empty text ends up as ''.
  if (s.empty()) return false;
  // std::regex recurses once per character. Past this length only a
  // number could match; a text made of number characters alone is quoted.
  if (s.size() > 1000) return s.find_first_not_of("0123456789_+-.:xXabcdefABCDEFinINnN") != std::string::npos;
  return !std::regex_match(s, kImplicit);
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote inside single quotes is written twice: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Escapes as the settings' writer always made them, except U+0085 and
// U+00A0: our YAML reader turns their short forms \N and \_ into single
// bytes that are not UTF-8, so they are written as \x85 and \xA0.
std::string double_quoted(const std::vector<char32_t>& s) {
  std::string out = "\"";
  // The longest escape, \U with eight digits, takes 11 bytes with its end mark.
  char buf[16];
  for (const char32_t ch : s) {
    const char* named = nullptr;
    switch (ch) {
      case 0x00: named = "\\0"; break;
      case 0x07: named = "\\a"; break;
      case 0x08: named = "\\b"; break;
      case 0x09: named = "\\t"; break;
      case 0x0A: named = "\\n"; break;
      case 0x0B: named = "\\v"; break;
      case 0x0C: named = "\\f"; break;
      case 0x0D: named = "\\r"; break;
      case 0x1B: named = "\\e"; break;
      case U'"': named = "\\\""; break;
      case U'\\': named = "\\\\"; break;
      case 0x2028: named = "\\L"; break;
      case 0x2029: named = "\\P"; break;
      default: break;
    }
    if (named) {
      out += named;
    } else if (ch >= 0x20 && ch <= 0x7E) {
      out += static_cast<char>(ch);
    } else if (ch <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
      out += buf;
    } else if (ch <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// The scalar, as a list item, reads back as exactly `text`.
bool reads_back(const std::string& scalar, std::string_view text) {
  try {
    // The same "- " form in which user_settings_yaml() writes a symbol. A scalar that parses as a
    // flag or a map fails the string test, and one that spills into a second item fails the size
    // test.
    const json doc = parse_yaml("- " + scalar + "\n");
    return doc.is_array() && doc.size() == 1 && doc[0].is_string() && doc[0].get_ref<const std::string&>() == text;
  } catch (const YamlError&) {
    return false;
  }
}

// Null means the key is absent; a key with a null value still gives a pointer. The pointer refers
// into `map` and must not outlive it.
const json* member(const json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

std::string yaml_text_scalar(std::string_view text) {
  const std::vector<char32_t> cps = decode_utf8(text);
  const Analysis a = analyze(cps, text);
  // A multi-line text goes double-quoted: single quotes would fold its line
  // breaks into the indentation of the file.
  const bool single_ok = a.allow_single_quoted && !a.multiline;
  // Ordered from the least quoting to the most, since the first form that reads back wins.
  std::vector<std::string> forms;
  if (a.allow_block_plain && plain_reads_as_text(std::string(text))) forms.emplace_back(text);
  if (single_ok) forms.push_back(single_quoted(text));
  forms.push_back(double_quoted(cps));
  // Whatever the rules above say, the file must give back the typed text.
  for (const auto& form : forms)
    if (reads_back(form, text)) return form;
  // The last form is the double-quoted one, so the message stays ASCII on one line whatever the
  // text holds.
  throw SettingsError("text cannot be written as YAML: " + forms.back());
}

std::string yaml_real(double v) {
  if (!std::isfinite(v)) throw SettingsError("not a finite number: " + py_repr(v));
  std::string s = py_repr(v);
  // "1e-06" has no decimal point and would read back as text.
  if (s.find('.') == std::string::npos) {
    // "1e-06" becomes "1.0e-06"; "1.5e-07" already has its point and does not get here.
    const auto e = s.find('e');
    if (e != std::string::npos) s.insert(e, ".0");
  }
  return s;
}

void check_user_settings(const UserSettings& s) {
  if (!std::isfinite(s.notional_per_leg) || !(s.notional_per_leg > 0))
    throw SettingsError("notional_per_leg must be a finite number above 0, not " + py_repr(s.notional_per_leg));
  if (!std::isfinite(s.z_entry_threshold) || !(s.z_entry_threshold > 0))
    throw SettingsError("z_entry_threshold must be a finite number above 0, not " + py_repr(s.z_entry_threshold));
  // Zero and negative ratios pass; only nan and inf are refused.
  if (!std::isfinite(s.hedge_ratio))
    throw SettingsError("hedge_ratio must be a finite number, not " + py_repr(s.hedge_ratio));
}

std::string user_settings_yaml(const UserSettings& s) {
  check_user_settings(s);
  std::string out;
  out += "app_settings:\n";
  out += std::string("  sound_alerts: ") + (s.sound_alerts ? "true" : "false") + "\n";
  out += "pairs_trading:\n";
  out += "  hedge_ratio: " + yaml_real(s.hedge_ratio) + "\n";
  out += "  notional_per_leg: " + yaml_real(s.notional_per_leg) + "\n";
  out += "  z_entry_threshold: " + yaml_real(s.z_entry_threshold) + "\n";
  out += "symbols:\n";
  out += "- " + yaml_text_scalar(s.symbol_a) + "\n";
  out += "- " + yaml_text_scalar(s.symbol_b) + "\n";
  return out;
}

void write_user_settings(const std::filesystem::path& path, const UserSettings& s) {
  // The text is complete before the file write begins, so settings that fail the check leave the
  // existing file untouched.
  write_file_atomic(path, user_settings_yaml(s));
}

std::string settings_value_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return py_bool(v.get<bool>());
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    // Kept apart from the signed case so that integers above the signed 64-bit maximum keep their
    // digits.
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return py_repr(v.get<double>());
    case json::value_t::string: return v.get<std::string>();
    // Lists and maps are shown as JSON text.
    default: return v.dump();
  }
}

UserSettingsView read_user_settings(const std::filesystem::path& path) {
  UserSettingsView view;
  std::error_code ec;
  // The `ec` form does not throw on a file system error; a path that cannot be examined then
  // counts as missing.
  if (!std::filesystem::exists(path, ec)) return view;
  view.exists = true;
  try {
    const json data = parse_yaml(read_file(path));
    if (!data.is_object()) throw SettingsError("the settings file does not hold a map");

    // Both legs are taken before anything is shown.
    std::string a = "BTC/USDT:USDT", b = "ETH/USDT:USDT";
    if (const json* syms = member(data, "symbols")) {
      // Entries after the second are ignored.
      if (!syms->is_array() || syms->size() < 2) throw SettingsError("symbols must be a list of two symbols");
      a = settings_value_text((*syms)[0]);
      b = settings_value_text((*syms)[1]);
    }
    view.symbol_a = a;
    view.symbol_b = b;

    // A copy, which must outlive the member pointers taken from it below. A missing key leaves an
    // empty map and so the defaults, while a key with a null value is an error.
    json pairs = json::object();
    if (const json* p = member(data, "pairs_trading")) pairs = *p;
    if (!pairs.is_object()) throw SettingsError("pairs_trading must be a map");
    const json* notional = member(pairs, "notional_per_leg");
    const json* z = member(pairs, "z_entry_threshold");
    const json* hedge = member(pairs, "hedge_ratio");
    // The fallback texts repeat the defaults of UserSettings, 160.0 and 3.0, and have to change
    // with them.
    view.notional_text = notional ? settings_value_text(*notional) : "160.0";
    view.z_text = z ? settings_value_text(*z) : "3.0";
    // A missing ratio gives false, not an absent value; the field stays absent only when reading
    // failed earlier. A quoted "1" is a text and does not count.
    view.hedge_is_one = hedge && ((hedge->is_number() && hedge->get<double>() == 1.0) ||
                                  (hedge->is_boolean() && hedge->get<bool>()));

    json app = json::object();
    if (const json* p = member(data, "app_settings")) app = *p;
    if (!app.is_object()) throw SettingsError("app_settings must be a map");
    const json* sound = member(app, "sound_alerts");
    view.sound_alerts = sound && yaml_truthy(*sound);
  } catch (const std::system_error& e) {
    // Caught ahead of std::exception, its base, to show the plain system message without the
    // context that what() may add.
    view.error = e.code().message();
  } catch (const std::exception& e) {
    view.error = e.what();
  }
  return view;
}

}  // namespace orvane
