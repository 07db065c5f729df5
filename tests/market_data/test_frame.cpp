/*
 * Checks how frames and their records turn into JSON text, and how a frame and its candle set
 * behave when empty or written twice. The JSON tests send a record down two routes, append_json
 * writing straight to a string and to_json followed by dump_json, and hold both to the same
 * characters. A change to keys, key order or number format in one route therefore has to be made
 * in the other as well.
 */
#include "market_data/frame.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

// The same mark goes into the book and the record because it is printed twice: flattened among the
// book's own keys, and nested under "mark". The "1m" candle has no open, so its "open" key is left
// out rather than written as null, while "1h" prints 59000.0.
SymbolRecord full_record() {
  SymbolRecord r;
  r.book.bids = {{60000.0, 1.5}, {59999.9, 0.0}};
  r.book.asks = {{60000.1, 2.0}};
  r.book.mid = 60000.05;
  const MarkRecord mark{60000.2, 59999.0, 0.0001, 1750000000.5, 1750003200.0};
  r.book.mark = mark;
  r.trades = {{60000.0, 0.25, true, 1750000000.25}, {60000.1, 1.0, false, 1750000000.3}};
  r.mark = mark;
  r.htf.set("1m", {60001.0, std::nullopt, 12.5, 60010.0, 59990.0});
  r.htf.set("1h", {60002.0, 59000.0, 100.0, 61000.0, 58000.0});
  return r;
}

// Both JSON forms give the same text, with the keys in their record order.
TEST(FrameJson, RecordsKeepTheirKeyOrder) {
  Frame frame(1750000000.125);
  frame.data.emplace_back("BTC/USDT:USDT", full_record());
  SymbolRecord bare;  // before any mark event, with an empty book
  frame.data.emplace_back("SOL/USDT:USDT", bare);

  const std::string expected =
      R"({"ts": 1750000000.125, "data": {"BTC/USDT:USDT": {"book": {"bids": [[60000.0, 1.5], [59999.9, 0.0]], )"
      R"("asks": [[60000.1, 2.0]], "mid": 60000.05, "mark_price": 60000.2, "index_price": 59999.0, )"
      R"("funding_rate": 0.0001, "event_ts": 1750000000.5, "next_funding_ts": 1750003200.0}, )"
      R"("trades": [{"price": 60000.0, "qty": 0.25, "is_buyer_maker": true, "ts": 1750000000.25}, )"
      R"({"price": 60000.1, "qty": 1.0, "is_buyer_maker": false, "ts": 1750000000.3}], )"
      R"("mark": {"mark_price": 60000.2, "index_price": 59999.0, "funding_rate": 0.0001, )"
      R"("event_ts": 1750000000.5, "next_funding_ts": 1750003200.0}, )"
      R"("htf": {"1m": {"close": 60001.0, "vol": 12.5, "high": 60010.0, "low": 59990.0}, )"
      R"("1h": {"close": 60002.0, "open": 59000.0, "vol": 100.0, "high": 61000.0, "low": 58000.0}}}, )"
      R"("SOL/USDT:USDT": {"book": {"bids": [], "asks": [], "mid": 0.0}, "trades": [], "mark": {}, "htf": {}}}, )"
      R"("context": {}})";
  EXPECT_EQ(dump_json(to_json(frame)), expected);
  std::string direct;
  append_json(direct, frame);
  EXPECT_EQ(direct, expected);

  std::string compact;
  // The compact style drops the space after each comma and colon but keeps the keys and their
  // order.
  append_json(compact, frame.data[1].second, kJsonCompact);
  EXPECT_EQ(compact, dump_json(to_json(frame.data[1].second), kJsonCompact));
  EXPECT_EQ(compact, R"({"book":{"bids":[],"asks":[],"mid":0.0},"trades":[],"mark":{},"htf":{}})");
}

// JSON has no NaN, so null stands in and the text stays parseable. The 20 characters compared run
// from the opening brace through the comma after null.
TEST(FrameJson, NonFiniteRealsAreNull) {
  const MarkRecord mark{std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0, 0.0, 0.0};
  std::string direct;
  append_json(direct, mark);
  EXPECT_EQ(direct, dump_json(to_json(mark)));
  EXPECT_EQ(direct.substr(0, 20), R"({"mark_price": null,)");
}

TEST(Frame, MadeWithTsAloneIsEmpty) {
  const Frame frame(5.0);
  EXPECT_EQ(frame.ts, 5.0);
  EXPECT_TRUE(frame.data.empty());
  EXPECT_TRUE(frame.context.is_object() && frame.context.empty());
  EXPECT_EQ(frame.find("BTC/USDT:USDT"), nullptr);
}

// Setting "5m" again overwrites its candle at index 0, so the size stays 2 and close reads 3.0. An
// interval that was not set is found as a null pointer.
TEST(HtfCandles, ReplacesInPlaceAndKeepsFirstOrder) {
  HtfCandles htf;
  htf.set("5m", {1.0, std::nullopt, 1.0, 1.0, 1.0});
  htf.set("1m", {2.0, std::nullopt, 2.0, 2.0, 2.0});
  htf.set("5m", {3.0, std::nullopt, 3.0, 3.0, 3.0});
  ASSERT_EQ(htf.size(), 2u);
  EXPECT_EQ(htf.entries()[0].first, "5m");
  EXPECT_EQ(htf.find("5m")->close, 3.0);
  EXPECT_EQ(htf.find("4h"), nullptr);
}

}  // namespace
}  // namespace orvane
