#pragma once
// A trader in a private working folder, with its own block names and a
// virtual clock, and helpers to run its coroutines to completion.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "infrastructure/tee_logger.hpp"
#include "platform/clock.hpp"
#include "tests/platform/shm_names.hpp"
#include "tests/support/test_support.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane::test {

inline constexpr double kWallStart = 1750000000.0;

// The settings record as load_cfg builds it, with the given symbols and
// pairs_trading map.
inline BotConfig make_cfg(std::vector<std::string> symbols = {"BTC/USDT:USDT", "ETH/USDT:USDT"},
                          nlohmann::ordered_json pairs = {{"notional_per_leg", 160.0}, {"z_entry_threshold", 4.0}}) {
  BotConfig cfg{};
  cfg.symbols = std::move(symbols);
  cfg.loop_interval_sec = 1.0;
  cfg.raw_config = nlohmann::ordered_json{{"pairs_trading", std::move(pairs)}};
  return cfg;
}

// Runs one coroutine on a private event loop until it ends; its error, if
// any, reaches the caller.
template <class T>
T run_coro(net::awaitable<T> coro) {
  net::io_context ioc;
  std::exception_ptr error;
  std::optional<T> result;
  net::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_coro(net::awaitable<void> coro) {
  net::io_context ioc;
  std::exception_ptr error;
  net::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
}

// The working folder, the two block names and the clock of one trader.
struct TraderWorld {
  TempDir dir{true};
  ScopedShmName market{"market"};
  ScopedShmName signals{"signals"};
  VirtualClock clock{kWallStart};

  PairsTraderOptions options() {
    PairsTraderOptions o;
    o.clock = clock;
    o.market_shm_name = market.name;
    o.signals_shm_name = signals.name;
    o.signals_shm_size = 1 << 16;
    // Nothing here may reach a real exchange: a closed loopback port.
    exchange::Endpoints endpoints = exchange::Endpoints::defaults();
    endpoints.fapi_url = "http://127.0.0.1:9";
    o.endpoints = endpoints;
    return o;
  }
  std::string stamp() const { return "[" + ts_iso(clock.wall()) + "] "; }
};

// A trader whose tick steps 5-9 and spread close only record their calls,
// so the signal engine's decisions can be watched.
class RecordingTrader : public PairsTrader {
 public:
  using PairsTrader::PairsTrader;

  struct Call {
    std::string step;
    TickSignal tick;
  };
  std::vector<Call> calls;
  bool position_check_ends_tick = false;
  bool exit_rules_start_chase = false;

  // Answers of _execute_spread in turn: true/false, or nothing to throw.
  std::vector<std::optional<bool>> spread_answers;
  std::vector<std::pair<double, double>> spread_calls;

  std::vector<std::string> steps() const {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.step);
    return names;
  }

  net::awaitable<bool> _execute_spread(int direction, double mark_a, double mark_b) override {
    EXPECT_EQ(direction, 0);
    const std::size_t i = spread_calls.size();
    spread_calls.emplace_back(mark_a, mark_b);
    const std::optional<bool> answer = i < spread_answers.size() ? spread_answers[i] : std::optional<bool>(true);
    if (!answer) throw std::runtime_error("exchange unreachable");
    co_return *answer;
  }

 protected:
  net::awaitable<bool> _position_check(const TickSignal& t) override {
    calls.push_back({"position_check", t});
    if (position_check_ends_tick) open_position = false;
    co_return position_check_ends_tick;
  }
  net::awaitable<void> _orphan_check(const TickSignal& t) override {
    calls.push_back({"orphan_check", t});
    co_return;
  }
  net::awaitable<void> _exit_rules(const TickSignal& t) override {
    calls.push_back({"exit_rules", t});
    if (exit_rules_start_chase) closing_position = true;
    co_return;
  }
  net::awaitable<void> _spread_chase(const TickSignal& t) override {
    calls.push_back({"spread_chase", t});
    co_return;
  }
  net::awaitable<void> _entry_rules(const TickSignal& t) override {
    calls.push_back({"entry_rules", t});
    co_return;
  }
};

// The lines printed, each without its "[<time>] " stamp when it has one.
inline std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.size() > 23 && l[0] == '[' && l[21] == ']' && l[22] == ' ' && l[20] == 'Z')
      out.push_back(l.substr(23));
    else
      out.push_back(l);
  }
  return out;
}

}  // namespace orvane::test
