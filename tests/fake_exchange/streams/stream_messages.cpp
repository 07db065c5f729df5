/*
 * Writes market-data events as JSON text and invents the market they describe. The event functions
 * keep no state: a symbol and a struct go in, one JSON object comes out, and envelope() wraps it
 * with its stream name. MarketScript holds one state per symbol plus a random engine and a clock
 * shared by them; the next_*() calls work from these, and the *_message() calls chain them with
 * event and envelope. As the engine is shared, the order of calls across symbols affects the
 * numbers produced.
 */
#include "tests/fake_exchange/streams/stream_messages.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace orvane::fake {
namespace {

// Nothing is escaped, so key and value must be free of quotes, backslashes and control characters.
void add_text(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":\"";
  out += value;
  out += '"';
}

void add_int(std::string& out, std::string_view key, std::int64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void add_levels(std::string& out, std::string_view key, const std::vector<std::pair<std::string, std::string>>& levels) {
  out += '"';
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    out += "[\"";
    out += levels[i].first;
    out += "\",\"";
    out += levels[i].second;
    out += "\"]";
  }
  out += ']';
}

// Fixed decimals, as the exchange writes prices of a given tick.
std::string decimal(double v, int decimals) {
  char buf[64];
  // std::to_chars ignores the locale, so the decimal separator is a point on any machine.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string depth_event(std::string_view symbol, const DepthUpdate& d) {
  std::string out = "{\"e\":\"depthUpdate\",";
  add_int(out, "E", d.event_ms);
  out += ',';
  add_int(out, "T", d.event_ms);
  out += ',';
  add_text(out, "s", symbol);
  out += ',';
  add_int(out, "U", d.first_id);
  out += ',';
  add_int(out, "u", d.u);
  out += ',';
  add_int(out, "pu", d.u - 1);
  out += ',';
  add_levels(out, "b", d.bids);
  out += ',';
  add_levels(out, "a", d.asks);
  out += '}';
  return out;
}

std::string trade_event(std::string_view symbol, const AggTrade& t) {
  std::string out = "{\"e\":\"aggTrade\",";
  add_int(out, "E", t.event_ms);
  out += ',';
  add_text(out, "s", symbol);
  out += ',';
  add_int(out, "a", t.id);
  out += ',';
  add_text(out, "p", t.price);
  out += ',';
  add_text(out, "q", t.qty);
  out += ',';
  // Each aggregate claims three trade ids, so the ranges join without gaps: id 500001 covers
  // 1500003 to 1500005, and 500002 starts at 1500006.
  add_int(out, "f", t.id * 3);
  out += ',';
  add_int(out, "l", t.id * 3 + 2);
  out += ',';
  add_int(out, "T", t.trade_ms);
  out += ",\"m\":";
  out += t.buyer_maker ? "true" : "false";
  out += '}';
  return out;
}

std::string mark_event(std::string_view symbol, const MarkPrice& m) {
  std::string out = "{\"e\":\"markPriceUpdate\",";
  add_int(out, "E", m.event_ms);
  out += ',';
  add_text(out, "s", symbol);
  out += ',';
  add_text(out, "p", m.mark);
  out += ',';
  add_text(out, "i", m.index);
  out += ',';
  add_text(out, "P", m.settle);
  out += ',';
  add_text(out, "r", m.funding);
  out += ',';
  add_int(out, "T", m.next_funding_ms);
  out += '}';
  return out;
}

std::string envelope(std::string_view stream, std::string_view data) {
  std::string out = "{\"stream\":\"";
  out += stream;
  out += "\",\"data\":";
  out += data;
  out += '}';
  return out;
}

std::string depth_stream(std::string_view s) { return std::string(s) + "@depth20@100ms"; }
std::string trade_stream(std::string_view s) { return std::string(s) + "@aggTrade"; }
std::string mark_stream(std::string_view s) { return std::string(s) + "@markPrice@1s"; }

MarketScript::MarketScript(std::vector<std::string> symbols, std::uint64_t seed, std::int64_t start_ms)
    : symbols_(std::move(symbols)), rng_(seed), now_ms_(start_ms) {
  static constexpr double kStart[] = {60000.0, 3000.0, 150.0, 600.0};
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    // The tick is chosen from the starting price and stays the same however far the mid walks:
    // 3000 gets 0.1, 150 gets 0.01.
    const double mid = i < 4 ? kStart[i] : 100.0;
    state_.push_back({mid, mid >= 1000.0 ? 0.1 : 0.01, 1000000 + static_cast<std::int64_t>(i) * 7, 500000});
  }
}

std::string MarketScript::stream_symbol(std::size_t i) const { return lower(symbols_[i]); }

void MarketScript::set_mid(std::size_t i, double mid) {
  auto& s = state_[i];
  // Rounds to the tick and keeps at least 100 ticks: with tick 0.1, 61234.56 becomes 61234.6 and 3
  // becomes 10.
  s.mid = std::max(s.tick * 100, std::round(mid / s.tick) * s.tick);
}

DepthUpdate MarketScript::next_depth(std::size_t i) {
  auto& s = state_[i];
  std::uniform_real_distribution<double> size(0.001, 5.0);
  // A normal distribution needs a deviation above zero, so a walk of 0 skips the draw, which also
  // changes the random numbers that follow.
  if (walk_ticks_ > 0) {
    std::normal_distribution<double> step(0.0, walk_ticks_);
    s.mid = std::max(s.tick * 100, s.mid + std::round(step(rng_)) * s.tick);
  }
  DepthUpdate d;
  // Each event covers 1 to 40 new update ids and starts right after the last one: from 1000000, a
  // remainder of 4 gives U 1000001 and u 1000005.
  d.first_id = s.update_id + 1;
  s.update_id += 1 + static_cast<std::int64_t>(rng_() % 40);
  d.u = s.update_id;
  d.event_ms = now_ms_;
  const double best_bid = std::floor(s.mid / s.tick) * s.tick;
  // Bids step down from the mid's tick and asks step up from one tick above it: mid 60000 with
  // tick 0.1 gives bids 60000.00, 59999.90 and asks 60000.10, 60000.20.
  for (int k = 0; k < 20; ++k) {
    d.bids.emplace_back(decimal(best_bid - k * s.tick, 2), decimal(size(rng_), 3));
    d.asks.emplace_back(decimal(best_bid + (k + 1) * s.tick, 2), decimal(size(rng_), 3));
  }
  return d;
}

AggTrade MarketScript::next_trade(std::size_t i) {
  auto& s = state_[i];
  std::uniform_real_distribution<double> size(0.001, 2.0);
  AggTrade t;
  t.id = ++s.trade_id;
  t.buyer_maker = rng_() % 2 == 0;
  // With the buyer as maker the seller took the trade, so its price is half a tick below the mid,
  // otherwise half a tick above, before rounding to two decimals.
  t.price = decimal(s.mid + (t.buyer_maker ? -0.5 : 0.5) * s.tick, 2);
  t.qty = decimal(size(rng_), 3);
  t.trade_ms = now_ms_;
  t.event_ms = now_ms_ + 1;
  return t;
}

MarkPrice MarketScript::next_mark(std::size_t i) {
  const auto& s = state_[i];
  MarkPrice m;
  m.mark = decimal(s.mid, 8);
  m.index = decimal(s.mid - s.tick, 8);
  m.settle = decimal(s.mid - 2 * s.tick, 8);
  m.funding = "0.00010000";
  m.event_ms = now_ms_;
  // The next multiple of 28800000 ms strictly after now: 1750000000000 gives 1750003200000, and a
  // time exactly on a multiple gives the following one.
  m.next_funding_ms = (now_ms_ / 28800000 + 1) * 28800000;
  return m;
}

std::string MarketScript::depth_message(std::size_t i) {
  return envelope(depth_stream(stream_symbol(i)), depth_event(symbols_[i], next_depth(i)));
}

std::string MarketScript::trade_message(std::size_t i) {
  return envelope(trade_stream(stream_symbol(i)), trade_event(symbols_[i], next_trade(i)));
}

std::string MarketScript::mark_message(std::size_t i) {
  return envelope(mark_stream(stream_symbol(i)), mark_event(symbols_[i], next_mark(i)));
}

}  // namespace orvane::fake
