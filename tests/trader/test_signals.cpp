// The trading tick: price guard, returns and correlation, ratio sampling with
// the data-gap rule and its close, the average of leg A, the z-score, and the
// order of the later steps.

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "infrastructure/json_text.hpp"
#include "infrastructure/text_format.hpp"
#include "tests/trader/trader_fixture.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::read_text;
using test::run_coro;
using test::TraderWorld;
using test::unstamped;

constexpr double T0 = test::kWallStart;

struct TickWorld {
  TraderWorld world;
  CaptureSink setup_out;
  test::RecordingTrader trader{make_cfg(), world.options()};

  void tick(double mark_a, double mark_b, double ts) { run_coro(trader._trading_tick(mark_a, mark_b, ts)); }
  // `n` samples with some spread, the newest taken at `last`.
  void preload(std::size_t n, double last = T0) {
    for (std::size_t i = 0; i < n; ++i) trader.ratio_history.push_back(0.01 * std::sin(0.7 * static_cast<double>(i)));
    trader.last_sample_ts = last;
  }
};

TEST(TradingTick, PriceGuardLeavesEverythingAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double mark_a, mark_b;
  };
  const Case cases[] = {{"leg B not collected", 100.0, 0.0}, {"leg A zero", 0.0, 50.0}, {"negative", -1.0, 50.0},
                        {"not a number", nan, 50.0},          {"infinite", 100.0, inf}};
  for (const auto& c : cases) {
    TickWorld w;
    w.tick(100.0, 50.0, T0);
    CaptureSink out;
    w.tick(c.mark_a, c.mark_b, T0 + 400.0);
    EXPECT_DOUBLE_EQ(w.trader._prev_mark_a, 100.0) << c.name;
    EXPECT_DOUBLE_EQ(w.trader._prev_mark_b, 50.0) << c.name;
    EXPECT_TRUE(w.trader._ret_a_buf.empty()) << c.name;
    EXPECT_EQ(w.trader._corr_tick, 1) << c.name;
    EXPECT_EQ(w.trader.ratio_history.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(w.trader.last_sample_ts, T0) << c.name;
    EXPECT_TRUE(out.writes().empty()) << c.name;
  }
}

TEST(TradingTick, ReturnsAgainstTheLastValidPrices) {
  TickWorld w;
  w.tick(100.0, 50.0, T0);
  EXPECT_TRUE(w.trader._ret_a_buf.empty());  // the first tick only remembers the prices
  w.tick(101.0, 49.0, T0 + 1);
  w.tick(0.0, 48.0, T0 + 2);  // invalid: skipped whole
  w.tick(103.02, 49.98, T0 + 3);
  ASSERT_EQ(w.trader._ret_a_buf.size(), 2u);
  ASSERT_EQ(w.trader._ret_b_buf.size(), 2u);
  EXPECT_DOUBLE_EQ(w.trader._ret_a_buf[0], 0.01);
  EXPECT_DOUBLE_EQ(w.trader._ret_b_buf[0], -0.02);
  EXPECT_DOUBLE_EQ(w.trader._ret_a_buf[1], (103.02 - 101.0) / 101.0);
  EXPECT_DOUBLE_EQ(w.trader._ret_b_buf[1], (49.98 - 49.0) / 49.0);
}

TEST(TradingTick, CorrelationEveryThirdTickOverThreeHundredReturns) {
  struct Case {
    const char* name;
    bool flat_leg_a;
    double before;    // _last_corr before any refresh
    double expected;  // after the refresh at tick 303 (near 1 for moving legs)
  };
  const Case cases[] = {{"legs moving together", false, 0.0, 1.0}, {"leg A flat keeps the value", true, 0.25, 0.25}};
  for (const auto& c : cases) {
    TickWorld w;
    w.trader._last_corr = c.before;
    const auto prices = [&](int i) {
      const double s = std::sin(0.37 * i);
      return std::pair{c.flat_leg_a ? 100.0 : 100.0 * (1.0 + 0.001 * s), 50.0 * (1.0 + 0.002 * s)};
    };
    for (int i = 1; i <= 303; ++i) {
      const auto [a, b] = prices(i);
      w.tick(a, b, T0 + i);
      // Tick 300 has 299 returns; the 300th return (tick 301) falls on a
      // counter that is not a multiple of 3, so the refresh waits for 303.
      if (i == 300) {
        EXPECT_EQ(w.trader._ret_a_buf.size(), 299u) << c.name;
      }
      if (i <= 302) {
        EXPECT_EQ(w.trader._last_corr, c.before) << c.name << " at tick " << i;
      }
    }
    EXPECT_NEAR(w.trader._last_corr, c.expected, 1e-3) << c.name;
  }
}

TEST(TradingTick, SamplingIntervalAndDataGap) {
  struct Case {
    const char* name;
    bool cold;      // no sample yet
    double delta;   // ts_now - last_sample_ts
    std::size_t history_after;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"cold start samples at once", true, 0.0, 6, {}},
      {"299.9 s: no sample", false, 299.9, 5, {}},
      {"300 s: sample", false, 300.0, 6, {}},
      {"3600 s: no gap", false, 3600.0, 6, {}},
      {"3601 s: gap flushes the history", false, 3601.0, 1,
       {"[WARNING] Data gap of 3601s detected. Flushing history."}},
  };
  for (const auto& c : cases) {
    TickWorld w;
    w.preload(5, c.cold ? 0.0 : T0);
    CaptureSink out;
    const double now = T0 + c.delta;
    w.tick(110.0, 55.0, now);
    EXPECT_EQ(w.trader.ratio_history.size(), c.history_after) << c.name;
    const bool sampled = c.history_after != 5;
    EXPECT_DOUBLE_EQ(w.trader.last_sample_ts, sampled ? now : T0) << c.name;
    if (sampled) {
      EXPECT_DOUBLE_EQ(w.trader.ratio_history.back(), std::log(110.0) - std::log(55.0)) << c.name;
    }
    EXPECT_EQ(unstamped(out.lines()), c.lines) << c.name;
  }
}

TEST(TradingTick, AverageOfLegAAtEachSample) {
  const double k_new = 0.0004628558204119417, k_old = 0.999537144179588;
  struct Case {
    const char* name;
    double stored;
    double delta;
    double expected;
  };
  const Case cases[] = {
      {"first sample takes the price", 0.0, 300.0, 110.0},
      {"continues from the stored value", 100.0, 300.0, 110.0 * k_new + 100.0 * k_old},
      {"no sample, no change", 100.0, 10.0, 100.0},
  };
  for (const auto& c : cases) {
    TickWorld w;
    w.preload(1);
    w.trader.btc_ema = c.stored;
    w.tick(110.0, 55.0, T0 + c.delta);
    EXPECT_DOUBLE_EQ(w.trader.btc_ema, c.expected) << c.name;
    if (c.delta >= 300.0) {
      EXPECT_EQ(read_text(w.world.dir / "data/ema_state.json"),
                dump_json(nlohmann::ordered_json{{"btc_ema", c.expected}, {"symbol", "BTC/USDT:USDT"}}))
          << c.name;
    }
  }
}

// Without a z-score (fewer than 50 samples, or no deviation) the entry rules
// wait, while the checks run whatever the count: the orphan check of a flat
// trader, the position check and the exit rules of a held spread (told that
// no z-score exists).
TEST(TradingTick, ZScoreFromFiftySamples) {
  struct Case {
    const char* name;
    std::size_t samples;
    bool equal_samples;
    bool open;
    std::vector<std::string> steps;  // the later steps that run
  };
  const std::vector<std::string> protection = {"position_check", "exit_rules"};
  const Case cases[] = {
      {"49 samples: the orphan check, no entry", 49, false, false, {"orphan_check"}},
      {"49 samples and a spread open: protection only", 49, false, true, protection},
      {"50 samples give a z-score", 50, false, false, {"orphan_check", "entry_rules"}},
      {"50 equal samples, no deviation: the orphan check, no entry", 50, true, false, {"orphan_check"}},
      {"50 equal samples and a spread open: protection only", 50, true, true, protection},
  };
  for (const auto& c : cases) {
    TickWorld w;
    if (c.equal_samples) {
      for (std::size_t i = 0; i < c.samples; ++i) w.trader.ratio_history.push_back(0.6931471805599453);
      w.trader.last_sample_ts = T0;
    } else {
      w.preload(c.samples);
    }
    w.trader.open_position = c.open;
    w.tick(110.0, 55.0, T0 + 10.0);  // between samples
    EXPECT_EQ(w.trader.steps(), c.steps) << c.name;
    if (w.trader.calls.empty()) continue;
    const TickSignal& first = w.trader.calls.front().tick;
    if (c.open || c.steps.size() == 1) {
      EXPECT_FALSE(first.z_ready) << c.name;
      EXPECT_EQ(first.z_score, 0.0) << c.name;  // what a journal row of this tick shows
      EXPECT_DOUBLE_EQ(first.log_ratio, std::log(110.0) - std::log(55.0)) << c.name;
      continue;
    }
    EXPECT_TRUE(first.z_ready) << c.name;
    double mean = 0.0;
    for (double v : w.trader.ratio_history) mean += v;
    mean /= static_cast<double>(w.trader.ratio_history.size());
    double var = 0.0;
    for (double v : w.trader.ratio_history) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(w.trader.ratio_history.size()));
    const TickSignal& t = w.trader.calls.front().tick;
    const double ratio = std::log(110.0) - std::log(55.0);
    EXPECT_DOUBLE_EQ(t.log_ratio, ratio) << c.name;
    EXPECT_NEAR(t.mean, mean, 1e-15) << c.name;
    EXPECT_NEAR(t.std_dev, sd, 1e-15) << c.name;
    EXPECT_NEAR(t.z_score, (ratio - mean) / sd, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(t.ts_now, T0 + 10.0) << c.name;
  }
}

TEST(TradingTick, LaterStepsInOrderWhenTheirConditionsHold) {
  struct Case {
    const char* name;
    bool open;
    bool closing;
    double since_check;  // ts_now - _last_position_check_ts
    bool manual_close;
    bool exit_decided;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"flat before the 60-s check", false, false, 59.9, false, false, {"entry_rules"}},
      {"flat at 60 s: orphan check", false, false, 60.0, false, false, {"orphan_check", "entry_rules"}},
      {"held before the check", true, false, 59.9, false, false, {"exit_rules", "entry_rules"}},
      {"held at 60 s", true, false, 60.0, false, false, {"position_check", "exit_rules", "entry_rules"}},
      {"manual close ends the tick", true, false, 60.0, true, false, {"position_check"}},
      {"exit decided: chase in the same tick", true, false, 10.0, false, true, {"exit_rules", "spread_chase"}},
      {"closing: only the chase", true, true, 600.0, false, false, {"spread_chase"}},
  };
  for (const auto& c : cases) {
    TickWorld w;
    w.preload(60);
    w.trader.open_position = c.open;
    w.trader.closing_position = c.closing;
    w.trader.position_check_ends_tick = c.manual_close;
    w.trader.exit_rules_start_chase = c.exit_decided;
    const double now = T0 + 100.0;
    w.trader._last_position_check_ts = now - c.since_check;
    w.tick(110.0, 55.0, now);
    EXPECT_EQ(w.trader.steps(), c.steps) << c.name;
  }
}

// A refused data-gap close is tried again after 1, 2, 4 … s, not on every
// tick: the ticks between wait without a word and leave the history and the
// gap as they are. Nothing is journaled and nothing goes flat before the
// close went through.
TEST(TradingTick, DataGapCloseWaitsForASuccessfulSpreadClose) {
  TickWorld w;
  auto& t = w.trader;
  w.preload(60);
  t.open_position = true;
  t.closing_position = true;  // a chase was running: the gap close applies all the same
  t.position_direction = 1;
  t.entry_mark_a = 100000.0;
  t.entry_mark_b = 4000.0;
  t.entry_std_ratio = 0.002;
  t._save_entry_state();
  t.spread_answers = {false, std::nullopt, true};
  const auto journal = w.world.dir / "data/trades_pairs.csv";
  const std::string header = read_text(journal);

  struct Step {
    const char* name;
    double ts;
    bool throws;
    std::size_t closes;  // spread closes tried so far
    bool closed;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"close answers false", T0 + 4000.0, false, 1, false,
       {"[WARNING] Data gap of 4000s detected. Flushing history.",
        "[EMERGENCY] Closing spread via Market due to data gap.",
        "[EMERGENCY] Data-gap close failed (attempt 1); next attempt in 1s."}},
      {"half a second later: waits", T0 + 4000.5, false, 1, false, {}},
      {"close raises", T0 + 4001.0, true, 2, false, {}},
      {"a second later: still waits (2 s)", T0 + 4002.0, false, 2, false, {}},
      {"close succeeds", T0 + 4003.0, false, 3, true, {"[EMERGENCY] Data-gap close went through on attempt 3."}},
  };
  for (const auto& s : steps) {
    CaptureSink out;
    if (s.throws)
      EXPECT_THROW(w.tick(101000.0, 3960.0, s.ts), std::runtime_error) << s.name;
    else
      w.tick(101000.0, 3960.0, s.ts);
    EXPECT_EQ(unstamped(out.lines()), s.lines) << s.name;
    EXPECT_EQ(t.spread_calls.size(), s.closes) << s.name;
    EXPECT_EQ(t.open_position, !s.closed) << s.name;
    EXPECT_EQ(t.closing_position, !s.closed) << s.name;
    EXPECT_EQ(t.position_direction, s.closed ? 0 : 1) << s.name;
    EXPECT_EQ(std::filesystem::exists(w.world.dir / "data/entry_state.json"), !s.closed) << s.name;
    EXPECT_DOUBLE_EQ(t.last_sample_ts, s.closed ? s.ts : T0) << s.name;
    EXPECT_EQ(t.ratio_history.size(), s.closed ? 1u : 0u) << s.name;
    // The row comes only with the successful close: z 0.0, the estimate
    // taken before the close at the tick's prices.
    EXPECT_EQ(read_text(journal),
              s.closed ? header + ts_iso(w.world.clock.wall()) +
                             ",BTC/USDT:USDT / ETH/USDT:USDT,EMERGENCY_GAP_CLOSE,101000.0000,3960.0000,0.0000,4.608000\r\n"
                       : header)
        << s.name;
  }
  // One sample after the flush: no z-score, no entry; the orphan check runs
  // all the same, for whatever the close left behind.
  EXPECT_EQ(t.steps(), std::vector<std::string>{"orphan_check"});
  EXPECT_EQ(t._gap_close_retry.failures(), 0);
}

// The close went through: a row that cannot be written is told with its
// text, and the trader is flat all the same, never closing the spread twice.
TEST(TradingTick, DataGapCloseIsFlatWhenItsJournalRowFails) {
  TickWorld w;
  auto& t = w.trader;
  w.preload(60);
  t.open_position = true;
  t.position_direction = -1;
  t.entry_mark_a = 100000.0;
  t.entry_mark_b = 4000.0;
  std::filesystem::remove_all(w.world.dir / "data");
  CaptureSink out;
  w.tick(101000.0, 3960.0, T0 + 5000.0);
  EXPECT_FALSE(t.open_position);
  EXPECT_DOUBLE_EQ(t.last_sample_ts, T0 + 5000.0);
  EXPECT_EQ(t.spread_calls.size(), 1u);
  const auto lines = out.lines();
  const bool told = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[ERROR] Journal row not written (") != std::string::npos &&
           l.find(",EMERGENCY_GAP_CLOSE,101000.0000,3960.0000,0.0000,-4.992000") != std::string::npos;
  });
  EXPECT_TRUE(told) << ::testing::PrintToString(lines);
  w.tick(101000.0, 3960.0, T0 + 5001.0);
  EXPECT_EQ(t.spread_calls.size(), 1u);
}

}  // namespace
}  // namespace orvane
