// The two texts the recorder writes: the history line and the market
// snapshot record, byte for byte.

#include <gtest/gtest.h>

#include <limits>

#include "market_data/history_recorder.hpp"
#include "market_data/redede.hpp"

namespace orvane {
namespace {

const std::string BTC = "BTC/USDT:USDT";
const std::string ETH = "ETH/USDT:USDT";
const std::string SOL = "SOL/USDT:USDT";

// The values go in the order mark price, index price, funding rate, event time, next funding time.
// All five differ, so a swapped field shows up in the expected snapshot text.
const MarkRecord kBtcMark{60000.05, 59999.5, 0.0001, 1750000000.0, 1750003200.0};

SymbolRecord btc_record() {
  SymbolRecord r;
  r.book.bids = {{60000.0, 1.5}, {59999.9, 0.001}};
  r.book.asks = {{60000.1, 2.0}};
  r.book.mid = 60000.05;
  // The mark is held twice: this copy gives the book its mark fields in the snapshot, while the
  // history line takes its mark from the record's own field below.
  r.book.mark = kBtcMark;
  r.trades = {{60000.0, 0.01, true, 1749999999.123}};
  r.mark = kBtcMark;
  // A candle is given as close, open, volume, high, low. The missing open drops the "open" key
  // from the history line altogether, where the 1h candle prints 0.75.
  r.htf.set("1m", {1.0, std::nullopt, 2.0, 3.0, 0.5});
  r.htf.set("1h", {1.0, 0.75, 2.0, 3.0, 0.5});
  return r;
}

// Before its first mark event; one tiny level.
SymbolRecord eth_record() {
  SymbolRecord r;
  // The size is small enough to be written with an exponent: both texts must show 1e-05, not
  // 0.00001.
  r.book.bids = {{3000.0, 0.00001}};
  r.book.mid = 0.0;
  return r;
}

// Symbols are added in the order in which the history line must list them. The half second in the
// frame time must survive in both texts.
Frame two_symbol_frame() {
  Frame f(1750000000.5);
  f.data.emplace_back(BTC, btc_record());
  f.data.emplace_back(ETH, eth_record());
  return f;
}

TEST(HistoryLine, GoldenLine) {
  struct Case {
    const char* name;
    Frame frame;
    std::string expected;
  };
  Frame non_ascii(1.0);
  non_ascii.data.emplace_back("\xC3\x84/USDT:USDT", SymbolRecord{});  // "Ä/USDT:USDT"
  Frame not_finite(2.25);
  // Only the mark price is NaN, so null must appear for that one value while funding stays 0.0.
  SymbolRecord nan_mark;
  nan_mark.mark = MarkRecord{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0, 0.0};
  not_finite.data.emplace_back(SOL, nan_mark);

  // The history line has a space after each colon and comma, unlike the snapshot, and ends at the
  // closing brace without a newline.
  const Case cases[] = {
      {"trading symbol with everything, one without a mark", two_symbol_frame(),
       R"({"ts": 1750000000.5, "data": {"BTC/USDT:USDT": {"bids": [[60000.0, 1.5], [59999.9, 0.001]], )"
       R"("asks": [[60000.1, 2.0]], "trades": [{"price": 60000.0, "qty": 0.01, "is_buyer_maker": true, )"
       R"("ts": 1749999999.123}], "mark": 60000.05, "funding": 0.0001, )"
       R"("htf": {"1m": {"close": 1.0, "vol": 2.0, "high": 3.0, "low": 0.5}, )"
       R"("1h": {"close": 1.0, "open": 0.75, "vol": 2.0, "high": 3.0, "low": 0.5}}}, )"
       R"("ETH/USDT:USDT": {"bids": [[3000.0, 1e-05]], "asks": [], "trades": [], "mark": 0.0, "funding": 0.0, )"
       R"("htf": {}}}})"},
      {"a symbol outside ASCII is escaped", non_ascii,
       R"({"ts": 1.0, "data": {"\u00c4/USDT:USDT": {"bids": [], "asks": [], "trades": [], "mark": 0.0, )"
       R"("funding": 0.0, "htf": {}}}})"},
      {"a real that is not finite is null", not_finite,
       R"({"ts": 2.25, "data": {"SOL/USDT:USDT": {"bids": [], "asks": [], "trades": [], "mark": null, )"
       R"("funding": 0.0, "htf": {}}}})"},
  };
  for (const auto& c : cases) {
    std::string line;
    append_history_line(line, c.frame);
    EXPECT_EQ(line, c.expected) << c.name;
  }
}

TEST(MarketSnapshot, RecordLayout) {
  VelmoraDataCollector::SymbolMap<std::optional<MarkRecord>> marks;
  marks[BTC] = kBtcMark;
  // A symbol without a mark keeps its key in "marks", with an empty object as its value.
  marks[ETH] = std::nullopt;
  // SOL's record in the frame stays empty, so these numbers can reach the text only through this
  // map.
  marks[SOL] = MarkRecord{150.0, 150.5, -0.0002, 1750000000.0, 1750003200.0};
  Frame frame = two_symbol_frame();
  frame.data.emplace_back(SOL, SymbolRecord{});  // a context symbol: never in books

  // Both cases share this text: reordering the trading symbols must not reorder the marks.
  const std::string marks_text =
      R"("marks":{"BTC/USDT:USDT":{"mark_price":60000.05,"index_price":59999.5,"funding_rate":0.0001,)"
      R"("event_ts":1750000000.0,"next_funding_ts":1750003200.0},"ETH/USDT:USDT":{},)"
      R"("SOL/USDT:USDT":{"mark_price":150.0,"index_price":150.5,"funding_rate":-0.0002,)"
      R"("event_ts":1750000000.0,"next_funding_ts":1750003200.0}})";
  // The mark's fields sit directly in the book object after "mid", not in a nested object.
  const std::string btc_book =
      R"("BTC/USDT:USDT":{"bids":[[60000.0,1.5],[59999.9,0.001]],"asks":[[60000.1,2.0]],"mid":60000.05,)"
      R"("mark_price":60000.05,"index_price":59999.5,"funding_rate":0.0001,"event_ts":1750000000.0,)"
      R"("next_funding_ts":1750003200.0})";
  // With no mark in the book, those five keys are absent rather than zero, though "funding" still
  // reports 0.0 for ETH.
  const std::string eth_book = R"("ETH/USDT:USDT":{"bids":[[3000.0,1e-05]],"asks":[],"mid":0.0})";

  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    std::string expected;
  };
  // In the second case ETH, XRP, BTC, ETH gives books for ETH and BTC, and funding for ETH, XRP
  // and BTC, with 0.0 for XRP.
  const Case cases[] = {
      {"the settings' two trading symbols",
       {BTC, ETH},
       R"({"ts":1750000000.5,)" + marks_text + R"(,"books":{)" + btc_book + "," + eth_book +
           R"(},"funding":{"BTC/USDT:USDT":0.0001,"ETH/USDT:USDT":0.0}})"},
      {"settings' order, each once; a symbol the frame lacks is only in funding",
       {ETH, "XRP/USDT:USDT", BTC, ETH},
       R"({"ts":1750000000.5,)" + marks_text + R"(,"books":{)" + eth_book + "," + btc_book +
           R"(},"funding":{"ETH/USDT:USDT":0.0,"XRP/USDT:USDT":0.0,"BTC/USDT:USDT":0.0001}})"},
  };
  for (const auto& c : cases) {
    std::string text;
    redede::append_market_snapshot(text, frame, marks, {BTC, ETH, SOL}, c.symbols);
    EXPECT_EQ(text, c.expected) << c.name;
    // Matching the expected text doesn't prove that text is valid JSON, so it is parsed as well.
    EXPECT_TRUE(nlohmann::ordered_json::accept(text)) << c.name;
  }
}

}  // namespace
}  // namespace orvane
