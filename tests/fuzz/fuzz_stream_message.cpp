// The collector's handling of stream messages: each line of the input is one
// message of the combined stream, handled in order by one collector through
// the function its websocket task calls (decode, handler, frame attempt),
// with 40 ms of virtual time between two messages.
//
// Checked after every message:
//  - a message either is handled or throws one of the errors that end a
//    connection (refused message, refused level, unreadable field); a
//    refused message changes no book, mark, pending trade or update id;
//  - every book holds finite levels only, one per price, best first;
//  - update ids never go back, pending trades stay within their limit;
//  - a new frame holds every followed symbol in the collector's order, at
//    most depth_levels a side; the newest frame's two JSON writers give the
//    same text, which reads back as JSON.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "market_data/velmora_data_collector.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using fuzz::broken;
using fuzz::same_bits;

constexpr std::size_t kMaxMessages = 16;

CollectorSettings recorder_settings() {
  CollectorSettings s;
  s.symbols = {"BTC/USDT:USDT", "ETH/USDT:USDT"};
  s.context_symbols = {"BTC/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT", "ETH/USDT:USDT"};
  s.depth_levels = 20;
  s.frame_interval_ms = 100;
  return s;
}

exchange::Endpoints loopback() {
  auto e = exchange::Endpoints::defaults();
  // Never connected; plain loopback URLs also spare each input the TLS
  // context (loading the CA bundle) that an https root would build.
  e.fstream_url = "ws://127.0.0.1:9";
  e.fapi_url = "http://127.0.0.1:9";
  return e;
}

bool same_levels(std::span<const Level> a, std::span<const Level> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i].first, b[i].first) || !same_bits(a[i].second, b[i].second)) return false;
  return true;
}

bool same_mark(const std::optional<MarkRecord>& a, const std::optional<MarkRecord>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return same_bits(a->mark_price, b->mark_price) && same_bits(a->index_price, b->index_price) &&
         same_bits(a->funding_rate, b->funding_rate) && same_bits(a->event_ts, b->event_ts) &&
         same_bits(a->next_funding_ts, b->next_funding_ts);
}

bool same_trades(const std::vector<TradeRecord>& a, const std::vector<TradeRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i].price, b[i].price) || !same_bits(a[i].qty, b[i].qty) ||
        a[i].is_buyer_maker != b[i].is_buyer_maker || !same_bits(a[i].ts, b[i].ts))
      return false;
  return true;
}

// The state a message may change.
struct State {
  std::map<std::string, std::pair<std::vector<Level>, std::vector<Level>>> books;
  std::map<std::string, std::optional<MarkRecord>> marks;
  std::map<std::string, std::vector<TradeRecord>> trades;
  std::map<std::string, std::int64_t> last_u;
  std::size_t frames = 0;

  explicit State(const VelmoraDataCollector& c) : frames(c.frames.size()) {
    for (const auto& [sym, book] : c.books)
      books[sym] = {{book.bids().begin(), book.bids().end()}, {book.asks().begin(), book.asks().end()}};
    for (const auto& [sym, mark] : c.marks) marks[sym] = mark;
    for (const auto& [sym, list] : c.trades) trades[sym] = list;
    for (const auto& [sym, u] : c.last_u) last_u[sym] = u;
  }

  bool same_as(const State& o) const {
    if (frames != o.frames || books.size() != o.books.size() || marks.size() != o.marks.size() ||
        trades.size() != o.trades.size() || last_u != o.last_u)
      return false;
    for (const auto& [sym, sides] : books) {
      const auto it = o.books.find(sym);
      if (it == o.books.end() || !same_levels(sides.first, it->second.first) ||
          !same_levels(sides.second, it->second.second))
        return false;
    }
    for (const auto& [sym, mark] : marks) {
      const auto it = o.marks.find(sym);
      if (it == o.marks.end() || !same_mark(mark, it->second)) return false;
    }
    for (const auto& [sym, list] : trades) {
      const auto it = o.trades.find(sym);
      if (it == o.trades.end() || !same_trades(list, it->second)) return false;
    }
    return true;
  }
};

void check_side(std::span<const Level> side, bool bid, const std::string& sym, std::string_view message) {
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (!std::isfinite(side[i].first) || !std::isfinite(side[i].second))
      broken("book of " + sym + " holds a non-finite level", message);
    if (i > 0 && !(bid ? side[i - 1].first > side[i].first : side[i - 1].first < side[i].first))
      broken("book side of " + sym + " is not one level per price, best first", message);
  }
}

void check_state(const VelmoraDataCollector& c, const State& before, std::string_view message) {
  for (const auto& [sym, book] : c.books) {
    check_side(book.bids(), true, sym, message);
    check_side(book.asks(), false, sym, message);
  }
  for (const auto& [sym, u] : c.last_u) {
    const auto it = before.last_u.find(sym);
    if (it != before.last_u.end() && u < it->second) broken("update id of " + sym + " went back", message);
  }
  for (const auto& [sym, list] : c.trades)
    if (list.size() > VelmoraDataCollector::TRADES_LIMIT) broken("pending trades of " + sym + " past the limit", message);
}

// The two JSON writers of a frame give the same text, which reads back.
void check_frame_text(const Frame& frame, std::string_view input) {
  std::string direct;
  append_json(direct, frame);
  const std::string via_value = dump_json(to_json(frame));
  if (direct != via_value) broken("the frame's two JSON writers differ:\n" + direct + "\n" + via_value, input);
  if (!nlohmann::json::accept(direct)) broken("frame JSON does not read back:\n" + direct, input);
}

void check_frame(const VelmoraDataCollector& c, const Frame& frame, std::string_view message) {
  if (frame.data.size() != c.all_symbols.size()) broken("frame does not hold every symbol", message);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    const auto& [sym, record] = frame.data[i];
    if (sym != c.all_symbols[i]) broken("frame symbols out of the collector's order", message);
    const auto depth = static_cast<std::size_t>(c.depth_levels);
    if (record.book.bids.size() > depth || record.book.asks.size() > depth)
      broken("book record of " + sym + " longer than depth_levels", message);
    if (!same_mark(record.book.mark, record.mark)) broken("book record and mark of " + sym + " differ", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static net::io_context ioc;
  static const exchange::Endpoints endpoints = loopback();
  VirtualClock clock;
  VelmoraDataCollector c(ioc.get_executor(), clock, endpoints, recorder_settings());

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string_view message : fuzz::split_lines(input, kMaxMessages)) {
    const State before(c);
    try {
      c._on_message(message);
    } catch (const std::runtime_error&) {
      // StreamMessageError, BookError or an unreadable field: the
      // connection ends, and the state is as it was.
      if (!State(c).same_as(before)) broken("a refused message changed the market state", message);
      clock.advance(ioc, std::chrono::milliseconds(40));
      continue;
    }
    check_state(c, before, message);
    if (c.frames.size() > before.frames) check_frame(c, *c.frames.back(), message);
    clock.advance(ioc, std::chrono::milliseconds(40));
  }
  // The text of the newest frame only: writing every frame twice would slow
  // the fuzzer down more than it finds.
  if (!c.frames.empty()) check_frame_text(*c.frames.back(), input);
  return 0;
}
