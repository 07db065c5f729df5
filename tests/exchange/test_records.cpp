/*
 * Checks how the exchange's JSON answers become unified records, by running small literal texts
 * through the parsers and comparing the fields that come out. Most tests walk a table of cases and
 * print the case name on a mismatch, so one bad row does not hide the others. The position tests
 * also feed the parsed record back into the signed size, which ties the two functions together.
 * The later tests cover hostile or odd input: deep nesting, huge maps, numbers past their integer
 * type and times that no calendar text can show.
 */
#include "exchange/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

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
    // The record is handed over by pointer here, with a null pointer for "no position"; the check
    // after the loop passes the record itself.
    EXPECT_DOUBLE_EQ(signed_size(record.is_null() ? nullptr : &record), c.expected) << c.name;
  }
  // Text that is not a number has to throw. Read as zero, it would look like a flat position.
  EXPECT_THROW(signed_size(Json::parse(R"({"contracts": "abc"})")), std::invalid_argument);
}

// The exchange sends a signed amount, while the unified record keeps a magnitude and a side. For
// "-1.000" that is contracts 1.0 and side short, from which signed_size gets back -1.0. A
// positionSide of BOTH means one-way mode, so hedged is false; SHORT makes it true.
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
    // A flat position has no side. The field is then present and null, so it is checked by its
    // type and not compared with a null char pointer.
    if (c.side)
      EXPECT_EQ(p["side"], c.side) << c.name;
    else
      EXPECT_TRUE(p["side"].is_null()) << c.name;
    EXPECT_EQ(p["hedged"], c.hedged) << c.name;
    EXPECT_TRUE(p["entryPrice"].is_number()) << c.name;
    // The raw key must stay out of the top level, because signed_size prefers positionAmt over
    // contracts and side. The untouched answer is still there under info.
    EXPECT_FALSE(p.contains("positionAmt")) << c.name;
    EXPECT_EQ(p["info"], Json::parse(c.raw)) << c.name;
    EXPECT_DOUBLE_EQ(signed_size(p), c.signed_size) << c.name;
  }
}

// The total is taken from marginBalance, not walletBalance, and used is what is left after the
// free part: 103.5 - 90.25 = 13.25. Each amount can be reached by asset first, as in USDT/total,
// or by kind first, as in total/BNB.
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
  // The book's time is the T field, ending in 959, and not E, which ends in 972.
  EXPECT_EQ(b["timestamp"], 1589436922959);
  EXPECT_EQ(b["datetime"], "2020-05-14T06:15:22.959Z");

  struct Case {
    const char* name;
    const char* raw;
  };
  // A malformed side or level fails the whole book, so a caller does not get one with levels
  // quietly left out.
  const Case bad[] = {
      {"level of three values", R"({"bids":[["1","2","3"]],"asks":[]})"},
      {"price not a number", R"({"bids":[["x","2"]],"asks":[]})"},
      {"side not a list", R"({"bids":{},"asks":[]})"},
  };
  for (const auto& c : bad) EXPECT_THROW(parse_order_book(Json::parse(c.raw), "S"), BadResponse) << c.name;
  // A missing side is different from a malformed one: it reads as an empty list and does not
  // throw.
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
    // The rest of the order stays the same from case to case, so the status text alone decides the
    // unified status.
    raw["status"] = c.status;
    const Json o = parse_order(raw, nullptr);
    EXPECT_EQ(o["status"], c.unified) << c.status;
    // The numeric orderId comes out as text. Side and type come out in lower case, and a
    // timeInForce of GTX is what makes the order post-only.
    EXPECT_EQ(o["id"], "42");
    EXPECT_EQ(o["side"], "sell");
    EXPECT_EQ(o["type"], "limit");
    EXPECT_EQ(o["postOnly"], true);
    EXPECT_EQ(o["reduceOnly"], true);
    // Remaining is the original less the executed quantity: 0.010 - 0.004 = 0.006.
    EXPECT_DOUBLE_EQ(o["remaining"].get<double>(), 0.006);
  }
}

TEST(Records, CandlesAndFees) {
  // A row is read by position: open time, open, high, low, close, volume. The values after the
  // volume are not checked here, but a row that ends before it is rejected, as the two-value row
  // below shows.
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
  // A tier far past the usual ones still yields a rate, here the same taker rate as tier 0, and
  // does not throw.
  EXPECT_DOUBLE_EQ(fee_rates_for_tier(99).taker, 0.0004);
}

// A value an error text shows by its type or its first bytes: a record of
// any size or depth makes a short text.
TEST(PositionRecord, SizeErrorsShowNoWholeValue) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string long_text(100000, 'x');
  struct Case {
    const char* name;
    Json record;
    const char* shown;  // in the error text
  };
  // A list or map is named by its JSON type and a text by a quoted start, so the 100,000 letters
  // must shrink to fit the limit of 100 characters below.
  const Case cases[] = {
      {"nested lists", Json{{"contracts", Json::array({Json::array({Json::array({1})})})}}, "array"},
      {"map", Json{{"positionAmt", Json{{"a", 1}}}}, "object"},
      {"long text", Json{{"contracts", long_text}}, "'xxxxxxxxxx"},
  };
  for (const auto& c : cases) {
    try {
      signed_size(c.record);
      // Reached only if the bad value was accepted. It records a failure without throwing, so the
      // loop goes on to the next case.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_LT(what.size(), 100u) << c.name << ": " << what;
      EXPECT_NE(what.find(c.shown), std::string::npos) << c.name << ": " << what;
    }
  }
}

// Answers are read no deeper than their formats need, so that copying a raw
// record into `info`, printing or comparing one never recurses without end;
// big maps keep their order and take a repeated key's last value.
TEST(Answers, ReadNoDeeperThanTheFormatsNeed) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string wide = "{";
  // Builds "k0":0,"k1":1 and so on. The next line adds a second k7, so the text holds 100,001
  // members but 100,000 distinct keys.
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += ",\"k7\":\"last\"}";
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  const Case cases[] = {
      {"as deep as allowed", nested(kMaxAnswerDepth), true},
      {"one level deeper", nested(kMaxAnswerDepth + 1), false},
      {"positionRisk element nested 100,000 deep",
       "[{\"symbol\":\"BTCUSDT\",\"positionAmt\":\"0.1\",\"x\":" + nested(100000) + "}]", false},
      {"map of 100,000 keys", wide, true},
      {"number beyond a double", R"({"price": 1e999})", false},
      {"not JSON", "<html>502 Bad Gateway</html>", false},
  };
  for (const auto& c : cases) {
    const Answer a = read_answer(c.body);
    // An answer has either a JSON value or a fault text. The two checks together show that exactly
    // one of them is set.
    EXPECT_EQ(a.json.has_value(), c.read) << c.name << ": " << a.fault;
    EXPECT_EQ(a.fault.empty(), c.read) << c.name;
  }
  const Answer big = read_answer(wide);
  ASSERT_TRUE(big.json);
  ASSERT_EQ(big.json->size(), 100000u);
  // The first key shows that the order of the text was kept; sorted or hashed storage would not
  // promise that in general. The size and k7 show that the repeated key replaced its first value
  // without adding an entry.
  EXPECT_EQ(big.json->begin().key(), "k0");
  EXPECT_EQ((*big.json)["k7"], "last");
  EXPECT_EQ((*big.json)["k99999"], 99999);
}

TEST(Answers, ErrorCodeOnlyWhenAnIntHoldsIt) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<int> code;
    bool read;
  };
  // A code sent as text leaves the answer readable but without a code, while an integer too large
  // for an int makes the whole answer unreadable. 18446744073709549597 is 2^64 - 2019, so a plain
  // cast to a signed 64-bit integer would turn it into -2019, a real refusal.
  const Case cases[] = {
      {"refusal", R"({"code": -2019, "msg": "Margin is insufficient."})", -2019, true},
      {"success code", R"({"code": 200, "msg": "success"})", 200, true},
      {"code as text is no code", R"({"code": "-2019"})", std::nullopt, true},
      // -4294965277 would pass for -2019 cut to 32 bits.
      {"beyond an int", R"({"code": -4294965277})", std::nullopt, false},
      {"beyond 64 bits", R"({"code": 18446744073709549597})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Answer a = read_answer(c.body);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.json.has_value(), c.read) << c.name;
  }
}

// A time outside the years 1 to 9999 is an error of its answer, never a
// cast or a formatting past a 64-bit integer.
TEST(Records, TimesOutsideTheYearsOneTo9999AreBadResponses) {
  struct Shown {
    std::int64_t ms;
    const char* iso;
  };
  // Both limits are inclusive. Times before 1970 must round down to the earlier second: -1 ms is
  // 59.999 of the last minute of 1969, not a negative fraction of 1970.
  const Shown shown[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {kMinTimeMs, "0001-01-01T00:00:00.000Z"},
      {kMaxTimeMs, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : shown) EXPECT_EQ(iso8601(c.ms), c.iso) << c.ms;
  // The first value past either limit already throws, and so do the extremes of the type, where
  // date arithmetic could overflow.
  for (const std::int64_t ms : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                kMinTimeMs - 1, kMaxTimeMs + 1})
    EXPECT_THROW(iso8601(ms), BadResponse) << ms;

  struct Case {
    const char* name;
    // Wraps parsers with different parameters and results in one signature, so that a single table
    // can drive them. The lambdas below fill in the other arguments and drop the result.
    std::function<void(const Json&)> parse;
    const char* raw;
  };
  const auto position = [](const Json& raw) { parse_position(raw, nullptr); };
  const auto order = [](const Json& raw) { parse_order(raw, nullptr); };
  const auto ticker = [](const Json& raw) { parse_ticker(raw, "BTC/USDT:USDT"); };
  const auto book = [](const Json& raw) { parse_order_book(raw, "BTC/USDT:USDT"); };
  const auto candles = [](const Json& raw) { parse_ohlcv(raw); };
  // Each number is out of range in its own way. 253402300800000 is the first millisecond of the
  // year 10000, and 18446744073709551615 would become -1 in a signed cast, a believable time just
  // before 1970. The book's update id is no time, but it must fit its integer as well.
  const Case cases[] = {
      {"position time 1e19", position, R"({"symbol":"BTCUSDT","positionAmt":"0.1","updateTime":1e19})"},
      {"position time -1e19", position, R"({"symbol":"BTCUSDT","positionAmt":"0.1","updateTime":-1e19})"},
      {"position time the lowest 64-bit integer", position,
       R"({"symbol":"BTCUSDT","positionAmt":"0.1","updateTime":-9223372036854775808})"},
      {"position time as text past 64 bits", position,
       R"({"symbol":"BTCUSDT","positionAmt":"0.1","updateTime":"99999999999999999999"})"},
      {"order time past the year 9999", order, R"({"orderId":1,"symbol":"BTCUSDT","time":253402300800000})"},
      {"ticker time past a signed 64-bit integer", ticker, R"({"lastPrice":"1","closeTime":18446744073709551615})"},
      {"book update id past 64 bits", book, R"({"lastUpdateId":1e300,"bids":[],"asks":[]})"},
      {"candle time past a signed 64-bit integer", candles, R"([[18446744073709551615,"1","1","1","1","1"]])"},
  };
  for (const auto& c : cases) EXPECT_THROW(c.parse(Json::parse(c.raw)), BadResponse) << c.name;
}

TEST(Records, RetryAfterHoldsAtMostAWeek) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<double> seconds;
  };
  // This is 15:06:40 GMT on 15 June 2025, so the date ten seconds later gives 10.0. The one ten
  // seconds earlier gives 0.0, which still counts as a delay, unlike the empty result for text
  // that cannot be read.
  const double now = 1750000000.0;
  const Case cases[] = {
      {"seconds", "7", 7.0},
      {"none", "", std::nullopt},
      {"a day", "86400", 86400.0},
      {"beyond a week", "100000000000", kMaxRetryAfterSeconds},
      {"past 64 bits", "99999999999999999999999", kMaxRetryAfterSeconds},
      {"exponent form is no delay", "1e300", std::nullopt},
      {"negative is no delay", "-5", std::nullopt},
      {"an HTTP date", "Sun, 15 Jun 2025 15:06:50 GMT", 10.0},
      {"an HTTP date gone by", "Sun, 15 Jun 2025 15:06:30 GMT", 0.0},
      {"an HTTP date in the year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", kMaxRetryAfterSeconds},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds) << c.name;
}

}  // namespace
}  // namespace orvane::exchange
