#include "exchange/records.hpp"

#include <gtest/gtest.h>

#include "exchange/errors.hpp"

namespace orvane::exchange {
namespace {

TEST(PositionRecord, SignedSize) {
  struct Case {
    const char* name;
    const char* record;  // JSON; "null" for no record
    double expected;
  };
  const Case cases[] = {
      {"no record", "null", 0.0},
      {"empty record", "{}", 0.0},
      {"long by contracts", R"({"contracts": 0.5, "side": "long"})", 0.5},
      {"short by contracts", R"({"contracts": 0.5, "side": "short"})", -0.5},
      {"short in capitals", R"({"contracts": 0.5, "side": "SHORT"})", -0.5},
      {"signed amount is not negated twice", R"({"positionAmt": -0.5, "side": "short"})", -0.5},
      {"signed amount as text", R"({"positionAmt": "-0.5", "side": "short"})", -0.5},
      {"positive amount on a short", R"({"positionAmt": 0.5, "side": "short"})", -0.5},
      {"a present amount wins even at zero", R"({"positionAmt": 0, "contracts": 2, "side": "long"})", 0.0},
      {"contracts null", R"({"contracts": null, "side": "long"})", 0.0},
      {"contracts empty text", R"({"contracts": "", "side": "short"})", 0.0},
      {"side null", R"({"contracts": 0.25, "side": null})", 0.25},
      {"amount only under info is not read", R"({"contracts": 0.3, "side": "short", "info": {"positionAmt": "9"}})", -0.3},
  };
  for (const auto& c : cases) {
    const Json record = Json::parse(c.record);
    EXPECT_DOUBLE_EQ(signed_size(record.is_null() ? nullptr : &record), c.expected) << c.name;
  }
  EXPECT_THROW(signed_size(Json::parse(R"({"contracts": "abc"})")), std::invalid_argument);
}

TEST(PositionRecord, UnifiedFromThePositionRiskAnswer) {
  struct Case {
    const char* name;
    const char* raw;
    double contracts;
    const char* side;  // nullptr: null
    bool hedged;
    double signed_size;
  };
  const Case cases[] = {
      {"one-way long", R"({"symbol":"ETHUSDT","positionSide":"BOTH","positionAmt":"0.053","entryPrice":"3012.5"})", 0.053,
       "long", false, 0.053},
      {"one-way short", R"({"symbol":"ETHUSDT","positionSide":"BOTH","positionAmt":"-1.000","entryPrice":"70.92841"})",
       1.0, "short", false, -1.0},
      {"one-way flat with orders", R"({"symbol":"ETHUSDT","positionSide":"BOTH","positionAmt":"0.000","entryPrice":"0.0"})",
       0.0, nullptr, false, 0.0},
      {"hedge short side", R"({"symbol":"ETHUSDT","positionSide":"SHORT","positionAmt":"-2","entryPrice":"10"})", 2.0,
       "short", true, -2.0},
  };
  for (const auto& c : cases) {
    const Json p = parse_position(Json::parse(c.raw), nullptr);
    EXPECT_DOUBLE_EQ(p["contracts"].get<double>(), c.contracts) << c.name;
    if (c.side)
      EXPECT_EQ(p["side"], c.side) << c.name;
    else
      EXPECT_TRUE(p["side"].is_null()) << c.name;
    EXPECT_EQ(p["hedged"], c.hedged) << c.name;
    EXPECT_TRUE(p["entryPrice"].is_number()) << c.name;
    EXPECT_FALSE(p.contains("positionAmt")) << c.name;
    EXPECT_EQ(p["info"], Json::parse(c.raw)) << c.name;
    EXPECT_DOUBLE_EQ(signed_size(p), c.signed_size) << c.name;
  }
}

TEST(Records, BalanceTotalIsTheMarginBalance) {
  const Json raw = Json::parse(R"({"assets":[
    {"asset":"USDT","walletBalance":"100.0","marginBalance":"103.5","availableBalance":"90.25"},
    {"asset":"BNB","walletBalance":"1","marginBalance":"1","availableBalance":"1"}]})");
  const Json b = parse_balance(raw);
  EXPECT_DOUBLE_EQ(b["USDT"]["total"].get<double>(), 103.5);
  EXPECT_DOUBLE_EQ(b["USDT"]["free"].get<double>(), 90.25);
  EXPECT_DOUBLE_EQ(b["USDT"]["used"].get<double>(), 13.25);
  EXPECT_DOUBLE_EQ(b["total"]["BNB"].get<double>(), 1.0);
  EXPECT_EQ(b["info"], raw);
}

TEST(Records, OrderBookCarriesTheUpdateIdAsNonceOnly) {
  const Json b = parse_order_book(
      Json::parse(R"({"lastUpdateId":1027024,"E":1589436922972,"T":1589436922959,
                      "bids":[["97.35","0.25"],["97.30","1.5"]],"asks":[["97.40","2"]]})"),
      "SOL/USDT:USDT");
  EXPECT_EQ(b["nonce"], 1027024);
  EXPECT_FALSE(b.contains("lastUpdateId"));
  EXPECT_EQ(b["bids"], Json::parse("[[97.35, 0.25], [97.3, 1.5]]"));
  EXPECT_EQ(b["asks"], Json::parse("[[97.4, 2.0]]"));
  EXPECT_EQ(b["timestamp"], 1589436922959);
  EXPECT_EQ(b["datetime"], "2020-05-14T06:15:22.959Z");

  struct Case {
    const char* name;
    const char* raw;
  };
  const Case bad[] = {
      {"level of three values", R"({"bids":[["1","2","3"]],"asks":[]})"},
      {"price not a number", R"({"bids":[["x","2"]],"asks":[]})"},
      {"side not a list", R"({"bids":{},"asks":[]})"},
  };
  for (const auto& c : bad) EXPECT_THROW(parse_order_book(Json::parse(c.raw), "S"), BadResponse) << c.name;
  const Json empty = parse_order_book(Json::parse(R"({"lastUpdateId":5})"), "S");
  EXPECT_TRUE(empty["bids"].empty());
  EXPECT_TRUE(empty["asks"].empty());
}

TEST(Records, OrderStatusAndAmounts) {
  struct Case {
    const char* status;
    const char* unified;
  };
  const Case cases[] = {{"NEW", "open"},         {"PARTIALLY_FILLED", "open"}, {"FILLED", "closed"},
                        {"CANCELED", "canceled"}, {"EXPIRED", "expired"},       {"EXPIRED_IN_MATCH", "expired"},
                        {"REJECTED", "rejected"}};
  for (const auto& c : cases) {
    Json raw = Json::parse(R"({"orderId":42,"symbol":"BTCUSDT","clientOrderId":"x-ab","price":"60000.00",
      "avgPrice":"59999.90","origQty":"0.010","executedQty":"0.004","cumQuote":"239.9996","timeInForce":"GTX",
      "type":"LIMIT","origType":"LIMIT","reduceOnly":true,"side":"SELL","updateTime":1750000000000})");
    raw["status"] = c.status;
    const Json o = parse_order(raw, nullptr);
    EXPECT_EQ(o["status"], c.unified) << c.status;
    EXPECT_EQ(o["id"], "42");
    EXPECT_EQ(o["side"], "sell");
    EXPECT_EQ(o["type"], "limit");
    EXPECT_EQ(o["postOnly"], true);
    EXPECT_EQ(o["reduceOnly"], true);
    EXPECT_DOUBLE_EQ(o["remaining"].get<double>(), 0.006);
  }
}

TEST(Records, CandlesAndFees) {
  const auto candles = parse_ohlcv(Json::parse(
      R"([[1750000000000,"1.5","2.5","1.0","2.0","10.5",1750000059999,"0",1,"0","0","0"]])"));
  ASSERT_EQ(candles.size(), 1u);
  EXPECT_EQ(candles[0].open_time_ms, 1750000000000);
  EXPECT_DOUBLE_EQ(candles[0].high, 2.5);
  EXPECT_DOUBLE_EQ(candles[0].close, 2.0);
  EXPECT_DOUBLE_EQ(candles[0].volume, 10.5);
  EXPECT_THROW(parse_ohlcv(Json::parse(R"([[1750000000000,"1.5"]])")), BadResponse);

  EXPECT_DOUBLE_EQ(fee_rates_for_tier(0).maker, 0.0002);
  EXPECT_DOUBLE_EQ(fee_rates_for_tier(0).taker, 0.0004);
  EXPECT_DOUBLE_EQ(fee_rates_for_tier(99).taker, 0.0004);
}

}  // namespace
}  // namespace orvane::exchange
