#pragma once
// The records a market frame carries, and the frame itself.
//
// Records are plain structs; their JSON form keeps the key order below and
// comes in two shapes: `to_json` gives an ordered_json for anything that
// wants a value (then `dump_json`), and `append_json` writes the same text
// straight into a string, which is what the recorder's once-a-second
// snapshot and history line use. Both give identical text.
//
//   mark record   {mark_price, index_price, funding_rate, event_ts, next_funding_ts}
//   trade record  {price, qty, is_buyer_maker, ts}
//   book record   {bids, asks, mid[, the five mark keys once the symbol has a mark]}
//   candle record 1m/5m: {close, vol, high, low}; 1h/4h: {close, open, vol, high, low}
//   symbol record {book, trades, mark ({} before the first mark event), htf}
//   frame         {ts, data: {symbol: symbol record, ...}, context: {}}
//
// A (price, quantity) pair is a two-element list. Nobody changes a frame
// after it is built: the recorder hands it to its history threads as a
// shared_ptr<const Frame> without a lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/json_text.hpp"
#include "market_data/order_book.hpp"

namespace orvane {

// The latest mark-price event of one symbol. Times are seconds since the
// Unix epoch (the exchange's milliseconds / 1000.0).
struct MarkRecord {
  double mark_price = 0.0;
  double index_price = 0.0;
  double funding_rate = 0.0;
  double event_ts = 0.0;
  double next_funding_ts = 0.0;
  bool operator==(const MarkRecord&) const = default;
};

// One aggregate trade; `ts` in seconds since the Unix epoch.
struct TradeRecord {
  double price = 0.0;
  double qty = 0.0;
  bool is_buyer_maker = false;
  double ts = 0.0;
  bool operator==(const TradeRecord&) const = default;
};

// The last closed candle of one timeframe. `open` is kept only for the
// hourly timeframes ("1h", "4h"), whose record carries it.
struct CandleRecord {
  double close = 0.0;
  std::optional<double> open;
  double vol = 0.0;
  double high = 0.0;
  double low = 0.0;
  bool operator==(const CandleRecord&) const = default;
};

// Timeframe text -> candle record, in the order the timeframes were first
// stored ("1m", "5m", "1h", "4h" as the candle loop stores them).
class HtfCandles {
 public:
  void set(std::string_view timeframe, CandleRecord record);
  const CandleRecord* find(std::string_view timeframe) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, CandleRecord>>& entries() const { return entries_; }
  bool operator==(const HtfCandles&) const = default;

 private:
  std::vector<std::pair<std::string, CandleRecord>> entries_;
};

struct BookRecord {
  std::vector<Level> bids;  // best first, at most depth_levels
  std::vector<Level> asks;
  double mid = 0.0;
  std::optional<MarkRecord> mark;  // its five keys follow `mid` once present
};

struct SymbolRecord {
  BookRecord book;
  std::vector<TradeRecord> trades;  // received since the previous frame, oldest first
  std::optional<MarkRecord> mark;   // nothing = the empty map before the first mark event
  HtfCandles htf;
};

struct Frame {
  double ts = 0.0;  // wall-clock seconds at which the frame was built
  // One entry per followed symbol, in the collector's symbol order.
  std::vector<std::pair<std::string, SymbolRecord>> data;
  // Always empty; kept so the frame's shape stays whole.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();

  explicit Frame(double ts_) : ts(ts_) {}
  Frame(double ts_, std::vector<std::pair<std::string, SymbolRecord>> data_, nlohmann::ordered_json context_)
      : ts(ts_), data(std::move(data_)), context(std::move(context_)) {}

  const SymbolRecord* find(std::string_view symbol) const;
};

using FramePtr = std::shared_ptr<const Frame>;

nlohmann::ordered_json to_json(const Level& level);
nlohmann::ordered_json to_json(const std::vector<Level>& levels);
nlohmann::ordered_json to_json(const MarkRecord& mark);
nlohmann::ordered_json to_json(const std::optional<MarkRecord>& mark);  // {} when absent
nlohmann::ordered_json to_json(const TradeRecord& trade);
nlohmann::ordered_json to_json(const CandleRecord& candle);
nlohmann::ordered_json to_json(const HtfCandles& htf);
nlohmann::ordered_json to_json(const BookRecord& book);
nlohmann::ordered_json to_json(const SymbolRecord& record);
nlohmann::ordered_json to_json(const Frame& frame);

void append_json(std::string& out, const std::vector<Level>& levels, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const MarkRecord& mark, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const std::optional<MarkRecord>& mark, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const TradeRecord& trade, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const std::vector<TradeRecord>& trades, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const CandleRecord& candle, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const HtfCandles& htf, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const BookRecord& book, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const SymbolRecord& record, const JsonStyle& style = kJsonSpaced);
void append_json(std::string& out, const Frame& frame, const JsonStyle& style = kJsonSpaced);

}  // namespace orvane
