/*
 * Converts JSON values to reals and integers by rules close to Python's float() and int(), and
 * loads a state file under fixed limits. The converters try flag, number and text in turn and
 * throw std::invalid_argument for what is left, so a wrong type and an unreadable text reach the
 * caller as the same kind of error. read_state_file checks size before it parses and has the depth
 * checked while parsing. No state is kept between calls.
 */
#include "trader/json_values.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "exchange/errors.hpp"
#include "exchange/json_tree.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane::trader_detail {
namespace {

std::string type_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "NoneType";
    case nlohmann::ordered_json::value_t::array:
      return "list";
    case nlohmann::ordered_json::value_t::object:
      return "dict";
    default:
      return value.type_name();
  }
}

// The result is a view into the caller's text and lives no longer than it; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

double to_real(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (const auto d = parse_py_float(text)) return *d;
    throw std::invalid_argument("could not convert string to float: " + exchange::excerpt(text));
  }
  throw std::invalid_argument("float() argument must be a string or a real number, not '" + type_name(value) + "'");
}

std::int64_t to_integer(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), as casting a double outside the integer's
    // range is undefined behaviour; NaN and the infinities stop here too.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
      throw std::invalid_argument("cannot convert float " + py_repr(d) + " to integer");
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string_view digits = trim(text);
    // std::from_chars takes a leading minus but neither blanks nor a plus: " +42 " becomes "+42",
    // then "42", and reads as 42.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end pointer must reach the end of the text: "12x" and "1.5" both parse a 12 or a 1 and
    // are still refused. A number too large for 64 bits sets `ec`.
    if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + exchange::excerpt(text));
  }
  throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number, not '" +
                              type_name(value) + "'");
}

std::string shown_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) return exchange::excerpt(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return "a " + type_name(value);
  return value.dump();
}

nlohmann::ordered_json read_state_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path.string());
  // One byte past the limit tells a file at the limit from a larger one.
  std::string text(kMaxStateFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so only
  // badbit counts as a read error.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
  // Cuts the unused zero bytes, which would otherwise reach the parser as part of the text.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxStateFileBytes)
    throw std::invalid_argument(path.string() + " is larger than " + std::to_string(kMaxStateFileBytes) + " bytes");
  exchange::JsonRead read = exchange::read_json(text, kMaxStateDepth);
  if (!read.value) throw std::invalid_argument(path.string() + " holds " + read.fault);
  return std::move(*read.value);
}

double to_finite_real(const nlohmann::ordered_json& value, std::string_view key) {
  const double d = to_real(value);
  // Tested after the conversion, so a text that converts to a non-finite real is refused like a
  // number that is one.
  if (!std::isfinite(d)) throw std::invalid_argument(std::string(key) + " " + py_repr(d) + " is not a finite number");
  return d;
}

}  // namespace orvane::trader_detail
