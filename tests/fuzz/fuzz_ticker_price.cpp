// The reference-price answer: the input is the body of a price answer.
//
// Checked:
//  - reading never throws;
//  - a price set is fixed-point text with two decimals that reads back as a
//    finite number and prints the same again;
//  - nothing is set unless the body is a JSON array.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control_panel/news_feed.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using fuzz::broken;

void check_price(const std::optional<std::string>& price, std::string_view body) {
  if (!price) return;
  const std::string& p = *price;
  const auto dot = p.find('.');
  if (dot == std::string::npos || dot + 3 != p.size() || dot == 0) broken("a price not in %.2f form: " + p, body);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const bool ok = (c >= '0' && c <= '9') || i == dot || (i == 0 && c == '-');
    if (!ok) broken("a price not in %.2f form: " + p, body);
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || !std::isfinite(v)) broken("a price that does not read back: " + p, body);
  const std::string again = "[{\"symbol\":\"SOLUSDT\",\"price\":\"" + p + "\"}]";
  if (control_panel::parse_ticker_prices(again).sol != p) broken("a price that prints differently again: " + p, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto prices = control_panel::parse_ticker_prices(body);
  if ((prices.sol || prices.bnb) && !nlohmann::json::parse(body.begin(), body.end(), nullptr, false).is_array())
    broken("a price set from a body that is not an array", body);
  check_price(prices.sol, body);
  check_price(prices.bnb, body);
  return 0;
}
