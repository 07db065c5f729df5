#pragma once
// Messages of the exchange's combined market-data streams, in the exchange's
// own shapes: the envelope {"stream": name, "data": event} around a partial
// book ("depthUpdate", 20 levels a side), an aggregate trade ("aggTrade") or a
// mark price ("markPriceUpdate"). Prices and quantities are decimal texts,
// times integer milliseconds, as the exchange sends them.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::fake {

struct DepthUpdate {
  std::int64_t first_id = 0;  // "U"
  std::int64_t u = 0;         // "u" (final update id); "pu" is u - 1
  std::int64_t event_ms = 0;  // "E" and "T"
  std::vector<std::pair<std::string, std::string>> bids;  // best first
  std::vector<std::pair<std::string, std::string>> asks;
};

struct AggTrade {
  std::int64_t id = 0;  // "a"
  std::string price;    // "p"
  std::string qty;      // "q"
  bool buyer_maker = false;  // "m"
  std::int64_t trade_ms = 0;  // "T"
  std::int64_t event_ms = 0;  // "E"
};

struct MarkPrice {
  std::string mark;     // "p"
  std::string index;    // "i"
  std::string settle;   // "P"
  std::string funding;  // "r"
  std::int64_t event_ms = 0;         // "E"
  std::int64_t next_funding_ms = 0;  // "T"
};

// Event maps ("data") for the exchange symbol `symbol` ("BTCUSDT").
std::string depth_event(std::string_view symbol, const DepthUpdate& d);
std::string trade_event(std::string_view symbol, const AggTrade& t);
std::string mark_event(std::string_view symbol, const MarkPrice& m);

// {"stream": stream, "data": data}, `data` inserted as it is.
std::string envelope(std::string_view stream, std::string_view data);

// Stream names for a stream symbol ("btcusdt").
std::string depth_stream(std::string_view stream_symbol);  // "btcusdt@depth20@100ms"
std::string trade_stream(std::string_view stream_symbol);  // "btcusdt@aggTrade"
std::string mark_stream(std::string_view stream_symbol);   // "btcusdt@markPrice@1s"

// A plausible market for a few symbols: a random walk of each mid price, a
// 20-level book around it, trades and mark prices near it, ids and times
// that only grow. Deterministic for a seed. Produces whole envelopes.
class MarketScript {
 public:
  // `symbols`: exchange symbols ("BTCUSDT"); starting prices by position
  // (60000, 3000, 150, 600, then 100).
  explicit MarketScript(std::vector<std::string> symbols, std::uint64_t seed = 1, std::int64_t start_ms = 1750000000000);

  const std::vector<std::string>& symbols() const { return symbols_; }
  std::string stream_symbol(std::size_t i) const;

  // Moves time on by `ms` (ids and event times follow it).
  void advance_ms(std::int64_t ms) { now_ms_ += ms; }
  // Moves symbol i's mid price to `mid` (on its tick); the walk goes on
  // from there.
  void set_mid(std::size_t i, double mid);
  // The standard deviation of the mid's step per depth event, in ticks
  // (2 unless set); 0 holds every mid where it is.
  void set_walk(double ticks) { walk_ticks_ = ticks; }

  DepthUpdate next_depth(std::size_t i);
  AggTrade next_trade(std::size_t i);
  MarkPrice next_mark(std::size_t i);

  std::string depth_message(std::size_t i);
  std::string trade_message(std::size_t i);
  std::string mark_message(std::size_t i);

 private:
  struct Symbol {
    double mid;
    double tick;
    std::int64_t update_id;
    std::int64_t trade_id;
  };
  std::vector<std::string> symbols_;
  std::vector<Symbol> state_;
  std::mt19937_64 rng_;
  std::int64_t now_ms_;
  double walk_ticks_ = 2.0;
};

}  // namespace orvane::fake
