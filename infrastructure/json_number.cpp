#include "infrastructure/json_number.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace orvane {
namespace {

// Whether a JSON number that no double holds lies beyond the largest one
// (else below the smallest): the decimal exponent of its first significant
// digit decides.
bool beyond_largest(std::string_view t) {
  const auto e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero: never out of range
  long long position = first < point ? static_cast<long long>(point - first) - 1
                                     : static_cast<long long>(point) - static_cast<long long>(first);
  if (e == std::string_view::npos) return position >= 0;
  std::string_view exponent = t.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  long long exp = 0;
  const auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  if (ec == std::errc::result_out_of_range) return exponent.front() != '-';
  return position + exp >= 0;
}

}  // namespace

simdjson::error_code exact_double(simdjson::ondemand::value& value, double& out) {
  std::string_view text = value.raw_json_token();
  double checked = 0.0;
  if (const auto error = value.get_double().get(checked)) return error;
  // The token runs up to the next structural character, blanks included.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return simdjson::NUMBER_ERROR;
  if (ec == std::errc::result_out_of_range) {
    if (beyond_largest(text)) return simdjson::NUMBER_ERROR;
    out = text.front() == '-' ? -0.0 : 0.0;
    return simdjson::SUCCESS;
  }
  if (ec != std::errc()) return simdjson::NUMBER_ERROR;
  out = v;
  return simdjson::SUCCESS;
}

}  // namespace orvane
