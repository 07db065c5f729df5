/*
 * Looks up entries in a frame's records and turns them into JSON in two ways: as ordered_json
 * values, and as text appended straight to a string. Both forms work from the frame down through
 * symbol, book, mark, trade and candle records, each level calling the one below. They write the
 * same keys in the same order, so a change to one needs the same change in the other. The text
 * form takes its separators and escaping from the JsonStyle passed down, while the value form
 * leaves them to whoever prints it.
 */
#include "market_data/frame.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

// Writes `{"k1": v1, "k2": v2}` pieces with the style's separators.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing one on destruction, so the object
  // is complete only when the writer leaves its scope. Both references must outlive it.
  ObjectWriter(std::string& out, const JsonStyle& style) : out_(out), style_(style) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // Writes the separator, if one is due, then the key, and returns the output string for the
  // value. The caller must append exactly one value before asking for the next key.
  std::string& key(std::string_view k) {
    if (!first_) out_ += style_.item_separator;
    first_ = false;
    dump_json_string(out_, k, style_.ensure_ascii);
    out_ += style_.key_separator;
    return out_;
  }
  void real(std::string_view k, double v) { dump_json_real(key(k), v); }

 private:
  std::string& out_;
  const JsonStyle& style_;
  bool first_ = true;
};

// Adds to an object that is already open and writes no braces, so a mark can stand alone or be
// merged into a book's own fields.
void mark_fields(ObjectWriter& w, const MarkRecord& m) {
  w.real("mark_price", m.mark_price);
  w.real("index_price", m.index_price);
  w.real("funding_rate", m.funding_rate);
  w.real("event_ts", m.event_ts);
  w.real("next_funding_ts", m.next_funding_ts);
}

void mark_fields(json& j, const MarkRecord& m) {
  j["mark_price"] = m.mark_price;
  j["index_price"] = m.index_price;
  j["funding_rate"] = m.funding_rate;
  j["event_ts"] = m.event_ts;
  j["next_funding_ts"] = m.next_funding_ts;
}

}  // namespace

// A known timeframe is replaced in place and keeps its position; a new one goes to the end. The
// JSON therefore lists timeframes in the order they were first set.
void HtfCandles::set(std::string_view timeframe, CandleRecord record) {
  for (auto& [tf, rec] : entries_) {
    if (tf == timeframe) {
      rec = record;
      return;
    }
  }
  entries_.emplace_back(std::string(timeframe), record);
}

// The pointer refers to the stored entry, so it should not be kept across a later set, which can
// overwrite or move it.
const CandleRecord* HtfCandles::find(std::string_view timeframe) const {
  for (const auto& [tf, rec] : entries_)
    if (tf == timeframe) return &rec;
  return nullptr;
}

// A plain scan in the frame's symbol order; null when the symbol is not in the frame.
const SymbolRecord* Frame::find(std::string_view symbol) const {
  for (const auto& [sym, rec] : data)
    if (sym == symbol) return &rec;
  return nullptr;
}

// ---- ordered_json forms

json to_json(const Level& level) { return json::array({level.first, level.second}); }

json to_json(const std::vector<Level>& levels) {
  // Starting from an explicit array makes an empty side come out as [], where a default value
  // would be null.
  json j = json::array();
  for (const auto& l : levels) j.push_back(to_json(l));
  return j;
}

json to_json(const MarkRecord& mark) {
  json j = json::object();
  mark_fields(j, mark);
  return j;
}

// A missing mark becomes {}, not null, so readers find an object in either case.
json to_json(const std::optional<MarkRecord>& mark) { return mark ? to_json(*mark) : json::object(); }

json to_json(const TradeRecord& trade) {
  json j = json::object();
  j["price"] = trade.price;
  j["qty"] = trade.qty;
  j["is_buyer_maker"] = trade.is_buyer_maker;
  j["ts"] = trade.ts;
  return j;
}

json to_json(const CandleRecord& candle) {
  json j = json::object();
  j["close"] = candle.close;
  // The key is left out when there is no open, rather than written as null. ordered_json keeps
  // insertion order, so the place between close and vol is part of the output.
  if (candle.open) j["open"] = *candle.open;
  j["vol"] = candle.vol;
  j["high"] = candle.high;
  j["low"] = candle.low;
  return j;
}

json to_json(const HtfCandles& htf) {
  json j = json::object();
  for (const auto& [tf, rec] : htf.entries()) j[tf] = to_json(rec);
  return j;
}

json to_json(const BookRecord& book) {
  json j = json::object();
  j["bids"] = to_json(book.bids);
  j["asks"] = to_json(book.asks);
  j["mid"] = book.mid;
  // Without a mark the book holds just bids, asks and mid; with one, the five mark fields follow
  // in the same object.
  if (book.mark) mark_fields(j, *book.mark);
  return j;
}

json to_json(const SymbolRecord& record) {
  json j = json::object();
  j["book"] = to_json(record.book);
  json trades = json::array();
  for (const auto& t : record.trades) trades.push_back(to_json(t));
  j["trades"] = std::move(trades);
  j["mark"] = to_json(record.mark);
  j["htf"] = to_json(record.htf);
  return j;
}

json to_json(const Frame& frame) {
  json j = json::object();
  j["ts"] = frame.ts;
  json data = json::object();
  for (const auto& [sym, rec] : frame.data) data[sym] = to_json(rec);
  j["data"] = std::move(data);
  // A context that was not set is written as an empty object.
  j["context"] = frame.context.is_null() ? json::object() : frame.context;
  return j;
}

// ---- direct text forms

void append_json(std::string& out, const std::vector<Level>& levels, const JsonStyle& style) {
  out.push_back('[');
  bool first = true;
  for (const auto& [price, qty] : levels) {
    // The separator goes before every element but the first, so an empty list gives [] and nothing
    // trails the last one.
    if (!first) out += style.item_separator;
    first = false;
    out.push_back('[');
    dump_json_real(out, price);
    out += style.item_separator;
    dump_json_real(out, qty);
    out.push_back(']');
  }
  out.push_back(']');
}

void append_json(std::string& out, const MarkRecord& mark, const JsonStyle& style) {
  ObjectWriter w(out, style);
  mark_fields(w, mark);
}

void append_json(std::string& out, const std::optional<MarkRecord>& mark, const JsonStyle& style) {
  if (mark)
    append_json(out, *mark, style);
  else
    out += "{}";
}

void append_json(std::string& out, const TradeRecord& trade, const JsonStyle& style) {
  ObjectWriter w(out, style);
  w.real("price", trade.price);
  w.real("qty", trade.qty);
  // key returns the output string itself, so the bare word is appended right after the key,
  // without quotes.
  w.key("is_buyer_maker") += trade.is_buyer_maker ? "true" : "false";
  w.real("ts", trade.ts);
}

void append_json(std::string& out, const std::vector<TradeRecord>& trades, const JsonStyle& style) {
  out.push_back('[');
  bool first = true;
  for (const auto& t : trades) {
    if (!first) out += style.item_separator;
    first = false;
    append_json(out, t, style);
  }
  out.push_back(']');
}

void append_json(std::string& out, const CandleRecord& candle, const JsonStyle& style) {
  ObjectWriter w(out, style);
  w.real("close", candle.close);
  if (candle.open) w.real("open", *candle.open);
  w.real("vol", candle.vol);
  w.real("high", candle.high);
  w.real("low", candle.low);
}

void append_json(std::string& out, const HtfCandles& htf, const JsonStyle& style) {
  ObjectWriter w(out, style);
  // The argument w.key(tf) is evaluated before the call, so the key is already in the string when
  // the candle's text follows it.
  for (const auto& [tf, rec] : htf.entries()) append_json(w.key(tf), rec, style);
}

void append_json(std::string& out, const BookRecord& book, const JsonStyle& style) {
  ObjectWriter w(out, style);
  append_json(w.key("bids"), book.bids, style);
  append_json(w.key("asks"), book.asks, style);
  w.real("mid", book.mid);
  if (book.mark) mark_fields(w, *book.mark);
}

void append_json(std::string& out, const SymbolRecord& record, const JsonStyle& style) {
  ObjectWriter w(out, style);
  append_json(w.key("book"), record.book, style);
  append_json(w.key("trades"), record.trades, style);
  append_json(w.key("mark"), record.mark, style);
  append_json(w.key("htf"), record.htf, style);
}

void append_json(std::string& out, const Frame& frame, const JsonStyle& style) {
  ObjectWriter w(out, style);
  w.real("ts", frame.ts);
  {
    // The inner block matters: its end destroys this writer and closes "data" before "context" is
    // written. Without it, the closing brace would come too late and "context" would land inside
    // "data".
    ObjectWriter data(w.key("data"), style);
    for (const auto& [sym, rec] : frame.data) append_json(data.key(sym), rec, style);
  }
  if (frame.context.is_null())
    w.key("context") += "{}";
  else
    dump_json(w.key("context"), frame.context, style);
}

}  // namespace orvane
