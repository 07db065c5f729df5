// The collector's market state: stream symbols, the three event handlers,
// the book record and the frame builder. None of it waits.

#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "market_data/velmora_data_collector.hpp"

namespace orvane {
namespace {

// A field whose value does not read as the number the handler needs.
class EventError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Quotes only the text kind, so an error message tells the text '12' from the number 12.
std::string shown(const FieldValue& f) {
  switch (f.kind) {
    case FieldValue::Kind::Absent: return "nothing";
    case FieldValue::Kind::Null: return "null";
    case FieldValue::Kind::Number: return py_repr(f.number);
    case FieldValue::Kind::Text: return "'" + std::string(f.text) + "'";
    case FieldValue::Kind::Bool: return f.flag ? "true" : "false";
    case FieldValue::Kind::Other: return "a list or map";
  }
  return "?";
}

[[noreturn]] void bad_field(const char* name, const FieldValue& f, const char* wanted) {
  throw EventError(std::string("event field '") + name + "' is not " + wanted + ": " + shown(f));
}

// The field as a real; `absent` when the event lacks it.
double real_field(const char* name, const FieldValue& f, double absent = 0.0) {
  // Text that reads as a number is accepted alongside a real number. Only an absent field takes
  // the default: an explicit null, a flag or a list falls through to bad_field and throws.
  switch (f.kind) {
    case FieldValue::Kind::Absent: return absent;
    case FieldValue::Kind::Number: return f.number;
    case FieldValue::Kind::Text:
      if (const auto v = read_real(f.text)) return *v;
      break;
    default: break;
  }
  bad_field(name, f, "a number");
}

// The field's truth value, as a flag of the exchange may come in any form.
bool truth_field(const FieldValue& f) {
  // Text is judged by length alone, so any non-empty text counts as true, whatever it says; null
  // counts as false, like an absent field.
  switch (f.kind) {
    case FieldValue::Kind::Absent:
    case FieldValue::Kind::Null: return false;
    case FieldValue::Kind::Number: return f.number != 0.0;
    case FieldValue::Kind::Text: return !f.text.empty();
    case FieldValue::Kind::Bool:
    case FieldValue::Kind::Other: return f.flag;
  }
  return false;
}

// Returns the id without rounding or throws. The exact integer is preferred when the decoder kept
// one. A real must be whole and below 9.2e18 in size, which keeps the cast inside the 64-bit
// range: 5.0 gives 5, 5.5 is refused.
std::int64_t update_id(const char* name, const FieldValue& f) {
  if (f.kind == FieldValue::Kind::Number) {
    if (f.integer) return *f.integer;
    if (std::isfinite(f.number) && f.number == std::trunc(f.number) && std::abs(f.number) < 9.2e18)
      return static_cast<std::int64_t>(f.number);
  } else if (f.kind == FieldValue::Kind::Text) {
    std::int64_t v = 0;
    const auto r = std::from_chars(f.text.data(), f.text.data() + f.text.size(), v);
    // The whole text must be digits, with at most a leading minus: "12" gives 12, while "12a"
    // stops early and is refused.
    if (r.ec == std::errc{} && r.ptr == f.text.data() + f.text.size()) return v;
  }
  bad_field(name, f, "an integer update id");
}

// An absent side passes like a good one; only a side that is present and malformed throws.
void check_levels(const char* side, const LevelsField& l) {
  switch (l.shape) {
    case LevelsField::Shape::Absent:
    case LevelsField::Shape::Ok: return;
    case LevelsField::Shape::NotAList:
      throw BookError(std::string(side) + " levels are not a list");
    case LevelsField::Shape::NotAPair:
      throw BookError(std::string(side) + " level " + std::to_string(l.bad_index) +
                      " is not a (price, quantity) pair");
  }
}

}  // namespace

std::string ts(double wall_seconds) {
  // Floor, not a plain cast, so times before the epoch also round down: -0.5 becomes -1, not 0.
  const auto whole = static_cast<std::time_t>(std::floor(wall_seconds));
  std::tm tm{};
  ::gmtime_r(&whole, &tm);
  // The stamp takes 19 characters and a terminator, so 32 bytes leave room. The time is UTC and
  // the text carries no zone mark.
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string ts(const Clock& clock) { return ts(clock.wall()); }

void VelmoraDataCollector::log(std::string_view text) const {
  std::string line = "[" + ts(clock_) + "] ";
  line += text;
  print(line);
}

// Returns a pointer into stream_map, or null for a stream the collector does not follow; the
// handlers drop such events silently.
const std::string* VelmoraDataCollector::_get_symbol_from_stream(std::string_view stream_symbol) const {
  const auto it = stream_map.find(stream_symbol);
  return it == stream_map.end() ? nullptr : &it->second;
}

// The text overloads decode one bare event and pass it to the field overload, which _on_message
// calls directly.
void VelmoraDataCollector::_handle_depth(std::string_view event_json) { _handle_depth(decoder_.decode_event(event_json)); }
void VelmoraDataCollector::_handle_trade(std::string_view event_json) { _handle_trade(decoder_.decode_event(event_json)); }
void VelmoraDataCollector::_handle_mark(std::string_view event_json) { _handle_mark(decoder_.decode_event(event_json)); }

void VelmoraDataCollector::_handle_depth(const EventFields& ev) {
  const std::string* sym = ev.s.kind == FieldValue::Kind::Text ? _get_symbol_from_stream(ev.s.text) : nullptr;
  if (!sym) return;
  // "u" wins when both ids are there, and "lastUpdateId" serves only when "u" is absent or null.
  // With neither, the event cannot be ordered and is dropped.
  const bool has_u = !ev.u.absent_or_null();
  if (!has_u && ev.last_update_id.absent_or_null()) return;
  const std::int64_t u = has_u ? update_id("u", ev.u) : update_id("lastUpdateId", ev.last_update_id);
  std::int64_t& last = last_u[*sym];
  // Drops repeats as well as older events: after 100, another 100 is ignored and 101 is taken. The
  // constructor starts every symbol at 0, so the first positive id passes.
  if (u <= last) return;
  // Both sides are checked before the book is touched, so a malformed ask side cannot follow a
  // replaced bid side.
  check_levels("bid", ev.b);
  check_levels("ask", ev.a);
  // The event's 20 levels a side replace the whole book. The id is taken
  // only once the book has taken the levels: a refused event leaves both as
  // they were, so the next good event is not mistaken for a stale one.
  books[*sym].apply_snapshot(ev.b.levels, ev.a.levels);
  last = u;
}

void VelmoraDataCollector::_handle_trade(const EventFields& ev) {
  const std::string* sym = ev.s.kind == FieldValue::Kind::Text ? _get_symbol_from_stream(ev.s.text) : nullptr;
  if (!sym) return;
  // All fields are read before the list is touched, so a bad one throws with the pending trades
  // unchanged. A missing price or quantity reads as 0.0, and "T" goes from milliseconds to
  // seconds: 1500 becomes 1.5.
  const TradeRecord trade{real_field("p", ev.p), real_field("q", ev.q), truth_field(ev.m),
                          real_field("T", ev.T) / 1000.0};
  auto& pending = trades[*sym];
  pending.push_back(trade);
  // Bounds the list while no frame collects it: past TRADES_LIMIT, the oldest go and the newest
  // TRADES_KEEP stay. TRADES_KEEP must not exceed the size at this point, or the end of the erased
  // range would lie before the list.
  if (pending.size() > TRADES_LIMIT)
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(TRADES_KEEP));
}

void VelmoraDataCollector::_handle_mark(const EventFields& ev) {
  const std::string* sym = ev.s.kind == FieldValue::Kind::Text ? _get_symbol_from_stream(ev.s.text) : nullptr;
  if (!sym) return;
  // A field that does not convert throws before the assignment, so the previous mark survives.
  marks[*sym] = MarkRecord{real_field("p", ev.p), real_field("i", ev.i), real_field("r", ev.r),
                           real_field("E", ev.E) / 1000.0, real_field("T", ev.T) / 1000.0};
}

BookRecord VelmoraDataCollector::_book_dict(const OrderBook& ob) const {
  BookRecord record;
  // The cast relies on the constructor refusing a negative depth_levels.
  const auto n = static_cast<std::size_t>(depth_levels);
  record.bids.reserve(std::min(n, ob.bid_count()));
  record.asks.reserve(std::min(n, ob.ask_count()));
  ob.top_levels(n, record.bids, record.asks);
  record.mid = ob.mid();
  return record;
}

FramePtr VelmoraDataCollector::_build_frame(double ts_now) {
  // Each trading symbol needs a positive mid; the negated test also stops a NaN. Context symbols
  // do not hold a frame back. Returning here, before any trades are moved out, keeps them pending
  // for the next attempt.
  for (const auto& sym : trading_symbols)
    if (!(books[sym].mid() > 0.0)) return nullptr;

  auto frame = std::make_shared<Frame>(ts_now);
  frame->data.reserve(all_symbols.size());
  for (const auto& sym : all_symbols) {
    const OrderBook& book = books[sym];
    const std::optional<MarkRecord>& mark = marks[sym];
    SymbolRecord record;
    record.book = _book_dict(book);
    // The mark is stored twice, inside the book record and beside it, because both JSON forms
    // write it in both places.
    record.book.mark = mark;
    // The pending trades go to this frame alone; the symbol starts a new list.
    record.trades = std::move(trades[sym]);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly.
    trades[sym].clear();
    record.mark = mark;
    record.htf = htf_candles[sym];
    frame->data.emplace_back(sym, std::move(record));

    // Only the first trading symbol is reported, and the emptiness test must come first because
    // front() on an empty list is undefined. The steady clock keeps the throttle unaffected by
    // wall clock changes.
    if (!trading_symbols.empty() && sym == trading_symbols.front()) {
      const auto now = clock_.steady();
      if (!last_depth_log || now - *last_depth_log > L2_CHECK_PERIOD) {
        log("[L2 CHECK] " + sym + " Depth: Bids=" + std::to_string(book.bid_count()) +
            " Asks=" + std::to_string(book.ask_count()) + " (Should be ~20)");
        last_depth_log = clock_.steady();
      }
    }
  }
  return frame;
}

}  // namespace orvane
