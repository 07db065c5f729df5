#pragma once
// A real trader with real adapters against the in-process fake exchange on
// loopback, in virtual time, with a recorded history that gives it a ratio
// history of 60 samples: log ratios ln(20) +/- 0.001, leg B at 3000, so
// mean ln(20) and deviation 0.001, and leg A at 60000 * e^(0.001 z) stands z
// deviations from the mean.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "infrastructure/config.hpp"
#include "infrastructure/text_format.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/support/async_run.hpp"
#include "tests/trader/trader_fixture.hpp"

namespace orvane::test {

inline const std::string kBtc = "BTC/USDT:USDT";
inline const std::string kEth = "ETH/USDT:USDT";
inline constexpr double kLegB = 3000.0;
inline constexpr double kStd = 0.001;
inline constexpr int kHistorySamples = 60;
// The last recorded sample, shortly before the clock's start: the first
// live sample is due 290 s into a test.
inline constexpr double kLastSampleTs = kWallStart - 10.0;

// Leg A's price that stands `z` deviations from the history's mean.
inline double leg_a_at(double z) { return 60000.0 * std::exp(z * kStd); }

inline constexpr double kEntryA = 59730.61;  // z of about -4.5: a long spread
inline const std::string kPair = "BTC/USDT:USDT / ETH/USDT:USDT";

// Estimated PnL of a held long spread (entry kEntryA / kLegB, hedge 0.5,
// 160 per leg: 160 and 320 USDT) at the given prices.
inline double long_pnl(double a, double b, bool taker = false) {
  const double gross = (a - kEntryA) * (160.0 / kEntryA) + (kLegB - b) * (320.0 / kLegB);
  return gross - 480.0 * 0.0002 - 480.0 * (taker ? 0.0004 : 0.0002);
}

inline std::string history_file_name(double ts) {
  const std::string iso = ts_iso(ts);
  return "redede_" + iso.substr(0, 10) + "_" + iso.substr(11, 2) + ".jsonl";
}

// One leg of a history record in the recorder's format.
inline std::string history_leg(double mark) {
  return R"({"bids": [[)" + py_repr(mark - 0.5) + R"(, 1.0]], "asks": [[)" + py_repr(mark + 0.5) +
         R"(, 1.0]], "trades": [], "mark": )" + py_repr(mark) + R"(, "funding": 0.0001, "htf": {}})";
}

// `count` samples 300 s apart, the last at `last_ts`, in hourly files under
// data/history of the working folder.
inline void write_history(int count = kHistorySamples, double last_ts = kLastSampleTs) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    const double ts = last_ts - 300.0 * (count - 1 - i);
    const double a = leg_a_at(i % 2 == 0 ? 1.0 : -1.0);
    files[history_file_name(ts)] += R"({"ts": )" + py_repr(ts) + R"(, "data": {")" + kBtc + R"(": )" +
                                    history_leg(a) + R"(, ")" + kEth + R"(": )" + history_leg(kLegB) + "}}\n";
  }
  std::filesystem::create_directories("data/history");
  for (const auto& [name, text] : files) write_text(std::filesystem::path("data/history") / name, text);
}

// The settings record of a default start (load_cfg without a settings
// file), with the given pair and pairs_trading values.
inline BotConfig exchange_cfg(std::vector<std::string> symbols = {kBtc, kEth},
                              nlohmann::ordered_json pairs = {{"notional_per_leg", 160.0},
                                                              {"z_entry_threshold", 4.0}}) {
  BotConfig cfg = load_cfg("no-such-settings.yaml");
  cfg.symbols = std::move(symbols);
  cfg.raw_config = nlohmann::ordered_json{{"pairs_trading", std::move(pairs)}};
  return cfg;
}

// The printed lines without their "[<time>] " stamps.
inline std::vector<std::string> unstamped_lines(const CaptureSink& out) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");
  std::vector<std::string> lines;
  for (const auto& l : out.lines()) lines.push_back(std::regex_replace(l, stamp, ""));
  return lines;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The lines of the trader's own tags, in order (the adapters' preparation
// and failure lines interleave with them).
inline std::vector<std::string> trader_lines(const CaptureSink& out) {
  std::vector<std::string> lines;
  for (const auto& l : unstamped_lines(out))
    for (const char* tag : {"[PAIRS", "[EXEC]", "[ERROR]", "[CRITICAL]", "[RECONCILE]", "[EMERGENCY]", "[WARNING]"})
      if (l.rfind(tag, 0) == 0) lines.push_back(l);
  return lines;
}

class ExchangeWorld {
 public:
  // With `history_samples` samples of recorded history (0: none; fewer than
  // 50: a restart after a data gap).
  explicit ExchangeWorld(int history_samples = kHistorySamples) {
    world.clock.hold_during_io(true);
    fx.set_clock([this] { return world.clock.shared_wall(); });
    fx.start();
    if (history_samples > 0) write_history(history_samples);
  }

  ~ExchangeWorld() {
    // Coroutines a failed test left behind finish before the trader goes.
    if (trader_)
      for (auto& [sym, a] : trader_->exchange_manager.adapters) a->exchange->close();
    for (int i = 0; i < 1000 && world.clock.wake_next(); ++i) ioc.poll();
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(100));
    trader_.reset();
  }

  PairsTraderOptions options() {
    PairsTraderOptions o = world.options();
    o.executor = ioc.get_executor();
    exchange::Endpoints endpoints = exchange::Endpoints::defaults();
    endpoints.fapi_url = fx.base_url();
    o.endpoints = endpoints;
    o.input_fd = input_fd;
    return o;
  }

  // The trader, made on first use; its history read and both adapters
  // prepared (markets, leverage, minimums, fees), as after its first orders.
  PairsTrader& trader(BotConfig cfg = exchange_cfg()) {
    if (!trader_) {
      CaptureSink quiet;
      trader_ = std::make_unique<PairsTrader>(std::move(cfg), options());
      trader_->_bootstrap_history(24);
      for (const std::string* sym : {&trader_->sym_a, &trader_->sym_b})
        run(trader_->exchange_manager.get_adapter(*sym).init());
      fx.clear_requests();
    }
    return *trader_;
  }
  // For a test that makes its own trader (a subclass, a start through run).
  void adopt(std::unique_ptr<PairsTrader> t) { trader_ = std::move(t); }

  template <class T>
  T run(net::awaitable<T> task) {
    return run_async(ioc, world.clock, std::move(task));
  }
  void run(net::awaitable<void> task) { run_async(ioc, world.clock, std::move(task)); }

  // One trading tick at the clock's time.
  void tick(double mark_a, double mark_b) { run(trader()._trading_tick(mark_a, mark_b, world.clock.wall())); }
  void tick_at(double mark_a, double mark_b, double ts_now) { run(trader()._trading_tick(mark_a, mark_b, ts_now)); }
  // Moves virtual time on (nobody sleeps between ticks).
  void pass(double seconds) { world.clock.advance(ioc, seconds_to_duration(seconds)); }

  // A spread held since `held_for` seconds, as an adopted or entered one
  // stands: the trader's entry fields and state file, and the legs on the
  // exchange (leg A 0.002, leg B 0.106, sides by direction). With
  // `quantities`, the trader keeps those as what it holds (an entry of this
  // trader's); without, it knows none (a file from before they were kept).
  void hold_spread(int direction, double entry_a, double entry_b, double held_for = 600.0, double entry_z = -4.5,
                   bool quantities = false) {
    PairsTrader& t = trader();
    t.open_position = true;
    t.position_direction = direction;
    t.entry_z = entry_z;
    t.entry_ts = world.clock.wall() - held_for;
    t.entry_mark_a = entry_a;
    t.entry_mark_b = entry_b;
    t.entry_mean_ratio = std::log(20.0);
    t.entry_std_ratio = kStd;
    if (quantities) t.held_legs.confirm({direction > 0 ? 0.002 : -0.002, direction > 0 ? -0.106 : 0.106});
    t._save_entry_state();
    // No position check for the next minute.
    t._last_position_check_ts = world.clock.wall();
    fx.set_position("BTCUSDT", direction > 0 ? 0.002 : -0.002, entry_a);
    fx.set_position("ETHUSDT", direction > 0 ? -0.106 : 0.106, entry_b);
  }

  // An order another trader sent, through a client of its own.
  void others_order(const std::string& symbol, const std::string& type, const std::string& side, double qty,
                    std::optional<double> price, const exchange::OrderParams& params) {
    exchange::ClientOptions o;
    o.api_key = fx.config().api_key;
    o.secret = fx.config().api_secret;
    o.base_url = fx.base_url();
    exchange::Client client(ioc.get_executor(), o, world.clock);
    run(client.create_order(symbol, type, side, qty, price, params));
    client.close();
  }
  // A GTC limit order resting on the exchange (one another trader left
  // behind).
  void rest_order(const std::string& symbol, const std::string& side, double qty, double price) {
    exchange::OrderParams gtc;
    gtc.time_in_force = "GTC";
    others_order(symbol, "limit", side, qty, price, gtc);
  }
  // A market order sent under `client_id` (an entry's order that a restart
  // asks about), executed at the book.
  void executed_order(const std::string& symbol, const std::string& side, double qty, const std::string& client_id) {
    exchange::OrderParams named;
    named.client_order_id = client_id;
    others_order(symbol, "market", side, qty, std::nullopt, named);
  }

  // Books that no limit order at the leg prices of a test crosses: bids far
  // below, asks far above.
  void quiet_books() {
    fx.set_book("BTCUSDT", {{50000.0, 5.0}}, {{70000.0, 5.0}});
    fx.set_book("ETHUSDT", {{2500.0, 50.0}}, {{3500.0, 50.0}});
  }

  std::vector<fake::LoggedRequest> requests(const std::string& method, const std::string& path) const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : fx.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::vector<fake::LoggedRequest> orders() const { return requests("POST", "/fapi/v1/order"); }
  // The order requests of one symbol ("BTCUSDT").
  std::vector<fake::LoggedRequest> orders(const std::string& id) const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : orders())
      if (r.param("symbol") == id) out.push_back(r);
    return out;
  }

  std::vector<std::string> journal_rows() const {
    std::vector<std::string> rows;
    std::istringstream in(read_text("data/trades_pairs.csv"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      rows.push_back(line.substr(line.find(',') + 1));  // without the time stamp
    }
    return rows;
  }
  static bool entry_state_exists() { return std::filesystem::exists(PairsTrader::ENTRY_STATE_FILE); }

  ScopedEnv no_key{"BINANCE_API_KEY", std::nullopt};
  ScopedEnv no_secret{"BINANCE_API_SECRET", std::nullopt};
  TraderWorld world;
  fake::FakeExchange fx;
  ScopedEnv key{"BINANCE_API_KEY", fx.config().api_key};
  ScopedEnv secret{"BINANCE_API_SECRET", fx.config().api_secret};
  net::io_context ioc;
  // What the shutdown question reads.
  int input_fd = 0;

 private:
  std::unique_ptr<PairsTrader> trader_;
};

// Where the close of a held spread starts: the orderly shutdown, the chase
// (its market fallback 61 s after the exit was decided, or its maker stage
// at once) or the data-gap rule (a tick 3601 s after the history's last
// sample).
enum class ClosePath { Shutdown, ChaseFallback, ChaseMaker, DataGap };

// The closes of a held spread that go to the market, with their journal
// actions.
struct MarketClose {
  const char* name;
  ClosePath path;
  const char* action;
};
inline const MarketClose kMarketCloses[] = {
    {"the shutdown", ClosePath::Shutdown, "SHUTDOWN_CLOSE"},
    {"the chase's market fallback", ClosePath::ChaseFallback, "TIME_LIMIT_EXCEEDED (TAKER_FALLBACK)"},
    {"the data-gap close", ClosePath::DataGap, "EMERGENCY_GAP_CLOSE"},
};

// The world's trader and clock set up for `path` on the spread the trader
// holds (its exit, when the chase closes, the time limit); the time of the
// tick that closes.
inline double start_close(ExchangeWorld& w, ClosePath path) {
  PairsTrader& t = w.trader();
  double ts = w.world.clock.wall();
  if (path == ClosePath::DataGap) {
    ts = kLastSampleTs + 3601.0;
    w.pass(ts - w.world.clock.wall());
  }
  if (path == ClosePath::ChaseFallback || path == ClosePath::ChaseMaker) {
    t.exit_reason = "TIME_LIMIT_EXCEEDED";
    t.closing_position = true;
    t.close_start_ts = path == ClosePath::ChaseFallback ? ts - 61.0 : ts;
  }
  return ts;
}

// The close of `path` run: the shutdown, or the tick at `ts` at the prices
// of a long spread's entry.
inline void run_close(ExchangeWorld& w, ClosePath path, double ts) {
  if (path == ClosePath::Shutdown)
    w.run(w.trader()._shutdown());
  else
    w.tick_at(kEntryA, kLegB, ts);
}

// A trader's run on the world's event loop.
class Running {
 public:
  Running(ExchangeWorld& w, BotConfig cfg, PairsTraderOptions options) : w_(w) {
    auto trader = std::make_unique<PairsTrader>(std::move(cfg), std::move(options));
    trader_ = trader.get();
    w.adopt(std::move(trader));
    net::co_spawn(w.ioc, trader_->run(), [this](std::exception_ptr e) {
      error_ = e;
      done_ = true;
    });
  }
  // A run a failed test left behind ends before the world goes.
  ~Running() {
    if (done_ || !trader_->killer) return;
    trader_->killer->kill_now = true;
    run_virtual(w_.ioc, w_.world.clock, [&] { return done_; }, std::chrono::hours(1));
  }
  PairsTrader& trader() { return *trader_; }
  bool done() const { return done_; }
  // What ended the run, when an error did.
  std::exception_ptr error() const { return error_; }

  // Runs until `until` holds (or `limit` of virtual time passed).
  bool until(const std::function<bool()>& until, Clock::duration limit = std::chrono::hours(1)) {
    return run_virtual(w_.ioc, w_.world.clock, [&] { return done_ || until(); }, limit) && !done_;
  }
  // Runs `span` of virtual time, to its end also when the next sleep ends
  // beyond it (a 2-s pause in a 1-s step).
  void for_(Clock::duration span) {
    const auto end = w_.world.clock.steady() + span;
    run_virtual(w_.ioc, w_.world.clock, [&] { return done_; }, span);
    if (!done_ && w_.world.clock.steady() < end) w_.world.clock.advance(w_.ioc, end - w_.world.clock.steady());
  }
  // Up to the main loop, waiting for market data.
  void started() {
    ASSERT_TRUE(until([&] { return trader_->killer != nullptr; }));
  }
  void stop() {
    trader_->killer->kill_now = true;
    ASSERT_TRUE(run_virtual(w_.ioc, w_.world.clock, [&] { return done_; }, std::chrono::hours(1)));
    if (error_) std::rethrow_exception(error_);
  }

 private:
  ExchangeWorld& w_;
  PairsTrader* trader_;
  bool done_ = false;
  std::exception_ptr error_;
};

// The recorder's side of the market-data block: market snapshot records
// stamped with the time of their frame.
class MarketFeed {
 public:
  explicit MarketFeed(ExchangeWorld& w) : w_(w), block_(true, w.world.market.name, 1 << 20, w.world.clock) {}
  // A record with both legs' marks (a leg at 0 is left out of it, as a leg
  // the recorder has no price for), time-stamped now unless `ts` is given.
  void publish(double mark_a, double mark_b, std::optional<double> ts = std::nullopt) {
    nlohmann::ordered_json marks = nlohmann::ordered_json::object();
    if (mark_a > 0.0) marks[kBtc] = {{"mark_price", mark_a}};
    if (mark_b > 0.0) marks[kEth] = {{"mark_price", mark_b}};
    block_.write(nlohmann::ordered_json{{"ts", ts.value_or(w_.world.clock.wall())},
                                        {"marks", std::move(marks)},
                                        {"books", nlohmann::ordered_json::object()}});
  }

 private:
  ExchangeWorld& w_;
  SharedMemoryManager block_;
};

inline void fill_resting_orders(ExchangeWorld& w) {
  for (const auto& o : w.fx.open_orders()) w.fx.fill_order(o.id);
}

// What an order request asked for, in the order log's words.
struct SentOrder {
  std::string symbol, side, type, quantity;
  std::optional<std::string> price, time_in_force, reduce_only, post_only;
  bool operator==(const SentOrder&) const = default;
};
inline SentOrder sent(const fake::LoggedRequest& r) {
  return {r.param("symbol").value_or(""), r.param("side").value_or(""), r.param("type").value_or(""),
          r.param("quantity").value_or(""), r.param("price"), r.param("timeInForce"), r.param("reduceOnly"),
          r.param("postOnly")};
}
// The last order request, or nothing when none was sent: a test that
// compares it fails when the list is empty instead of reading past its end.
inline std::optional<SentOrder> last_order(const ExchangeWorld& w) {
  const auto orders = w.orders();
  if (orders.empty()) return std::nullopt;
  return sent(orders.back());
}

inline std::ostream& operator<<(std::ostream& os, const SentOrder& o) {
  return os << o.symbol << " " << o.side << " " << o.type << " qty=" << o.quantity
            << " price=" << o.price.value_or("-") << " tif=" << o.time_in_force.value_or("-")
            << " reduceOnly=" << o.reduce_only.value_or("-") << " postOnly=" << o.post_only.value_or("-");
}

}  // namespace orvane::test
