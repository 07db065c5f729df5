/*
 * Checks how the exchange's symbol list becomes a lookup of markets under unified names, and how
 * such names are validated and turned back into exchange ids. Parsing drops entries it cannot read
 * and keeps the rest, but fails when the list itself is absent. The market tests feed JSON through
 * Markets::parse, while the last test needs no market list, since it works on the symbol text
 * alone.
 */
#include "exchange/markets.hpp"

#include <gtest/gtest.h>

#include "exchange/errors.hpp"

namespace orvane::exchange {
namespace {

// Three entries as the exchange writes them: a perpetual with every filter,
// a dated contract, and a perpetual without filters that is not trading.
const char* kExchangeInfo = R"({
  "timezone": "UTC", "serverTime": 1750000000000,
  "symbols": [
    {"symbol": "ETHUSDT", "pair": "ETHUSDT", "contractType": "PERPETUAL", "deliveryDate": 4133404800000,
     "status": "TRADING", "baseAsset": "ETH", "quoteAsset": "USDT", "marginAsset": "USDT",
     "filters": [
       {"minPrice": "39.86", "maxPrice": "306177", "filterType": "PRICE_FILTER", "tickSize": "0.01"},
       {"stepSize": "0.001", "filterType": "LOT_SIZE", "maxQty": "10000", "minQty": "0.001"},
       {"stepSize": "0.001", "filterType": "MARKET_LOT_SIZE", "maxQty": "2000", "minQty": "0.001"},
       {"limit": 200, "filterType": "MAX_NUM_ORDERS"},
       {"notional": "20", "filterType": "MIN_NOTIONAL"}]},
    {"symbol": "BTCUSDT_250627", "pair": "BTCUSDT", "contractType": "CURRENT_QUARTER", "deliveryDate": 1751011200000,
     "status": "TRADING", "baseAsset": "BTC", "quoteAsset": "USDT", "marginAsset": "USDT", "filters": []},
    {"symbol": "1000SHIBUSDT", "contractType": "PERPETUAL", "status": "SETTLING",
     "baseAsset": "1000SHIB", "quoteAsset": "USDT", "marginAsset": "USDT"},
    {"symbol": "BROKEN"}
  ]})";

TEST(Markets, ExchangeInfoBecomesUnifiedMarketsWithTheirLimits) {
  const Markets m = Markets::parse(Json::parse(kExchangeInfo));
  // Markets keep the order of the list, and the entry without assets is left out without failing
  // the others. The suffix 250627 is the UTC day of the delivery time 1751011200000 ms.
  EXPECT_EQ(m.symbols(), (std::vector<std::string>{"ETH/USDT:USDT", "BTC/USDT:USDT-250627", "1000SHIB/USDT:USDT"}));

  const Market& eth = m.market("ETH/USDT:USDT");
  EXPECT_EQ(eth.id, "ETHUSDT");
  EXPECT_EQ(eth.type, "swap");
  EXPECT_TRUE(eth.active);
  // The filters' texts come out as numbers here. The market-order maximum of 2000 is kept apart
  // from the general maximum of 10000, as each has its own filter.
  const Json j = eth.to_json();
  EXPECT_EQ(j["limits"]["cost"]["min"], 20.0);
  EXPECT_EQ(j["limits"]["amount"]["min"], 0.001);
  EXPECT_EQ(j["limits"]["amount"]["max"], 10000.0);
  EXPECT_EQ(j["limits"]["market"]["max"], 2000.0);
  EXPECT_EQ(j["limits"]["price"]["min"], 39.86);
  EXPECT_EQ(j["precision"]["amount"], 0.001);
  EXPECT_EQ(j["precision"]["price"], 0.01);
  EXPECT_EQ(j["info"]["symbol"], "ETHUSDT");

  const Market& dated = m.market("BTC/USDT:USDT-250627");
  EXPECT_EQ(dated.type, "future");
  // With no notional filter the minimum is null, not zero, so a reader can tell an absent limit
  // from a real one.
  EXPECT_TRUE(dated.to_json()["limits"]["cost"]["min"].is_null());

  // This entry has no filters key at all and still becomes a market, inactive because its status
  // is not TRADING.
  EXPECT_FALSE(m.market("1000SHIB/USDT:USDT").active);
  EXPECT_EQ(m.symbol_of("ETHUSDT"), "ETH/USDT:USDT");
  // An unknown id comes back unchanged, while looking up an unknown unified symbol on the next
  // line throws.
  EXPECT_EQ(m.symbol_of("XYZUSDT"), "XYZUSDT");
  EXPECT_THROW(m.market("XYZ/USDT:USDT"), BadSymbol);
  EXPECT_THROW(Markets::parse(Json::parse(R"({"serverTime": 1})")), std::runtime_error);
}

// A dated contract whose delivery lies outside the years 1 to 9999 is an
// entry that does not read: skipped, like one without its assets.
TEST(Markets, DeliveryDatesOutsideTheYearsOneTo9999SkipTheirEntry) {
  struct Case {
    const char* name;
    // Kept as text so that it can be spliced into the JSON unchanged, including a number too large
    // for a signed 64-bit integer.
    const char* delivery;
  };
  // The last value is the first millisecond of the year 10000, so it tests the upper bound
  // exactly.
  const Case cases[] = {
      {"past a signed 64-bit integer", "18446744073709551615"},
      {"the lowest 64-bit integer", "-9223372036854775808"},
      {"the year 10000", "253402300800000"},
  };
  for (const auto& c : cases) {
    // The valid second entry shows that a refused date costs one entry and that reading goes on
    // after it.
    const std::string info = std::string(R"({"symbols": [
      {"symbol": "BTCUSDT_X", "contractType": "CURRENT_QUARTER", "deliveryDate": )") + c.delivery + R"(,
       "status": "TRADING", "baseAsset": "BTC", "quoteAsset": "USDT", "marginAsset": "USDT"},
      {"symbol": "ETHUSDT", "contractType": "PERPETUAL", "status": "TRADING", "baseAsset": "ETH",
       "quoteAsset": "USDT", "marginAsset": "USDT"}]})";
    EXPECT_EQ(Markets::parse(Json::parse(info)).symbols(), std::vector<std::string>{"ETH/USDT:USDT"}) << c.name;
  }
}

// The whole text must match, so a tail such as "&x=1" or lower-case letters refuse it. The settle
// part may be missing and does not enter the id: base BTC and quote USDT join to BTCUSDT either
// way. A dated symbol is refused here although Markets produces that form, because the id built is
// a perpetual's.
TEST(Markets, SymbolsFromSettingsMustHaveTheUnifiedForm) {
  struct Case {
    const char* symbol;
    bool unified;
    const char* perpetual_id;  // nullptr: refused
  };
  const Case cases[] = {
      {"BTC/USDT:USDT", true, "BTCUSDT"},
      {"1000SHIB/USDT:USDT", true, "1000SHIBUSDT"},
      {"BTC/USDT", true, "BTCUSDT"},
      {"btc/USDT:USDT", false, nullptr},
      {"BTC/USDT:USDT&x=1", false, nullptr},
      {"BTC/USDT:USDT-250627", false, nullptr},
      {"BTCUSDT", false, nullptr},
      {"/USDT:USDT", false, nullptr},
      {"BTC/USDT:", false, nullptr},
      {"../../x", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unified_symbol(c.symbol), c.unified) << c.symbol;
    // Both functions must agree: whatever is_unified_symbol rejects in this table makes
    // perpetual_id throw instead of returning a malformed id.
    if (c.perpetual_id)
      EXPECT_EQ(perpetual_id(c.symbol), c.perpetual_id) << c.symbol;
    else
      EXPECT_THROW(perpetual_id(c.symbol), BadSymbol) << c.symbol;
  }
}

}  // namespace
}  // namespace orvane::exchange
