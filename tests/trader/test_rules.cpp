// The exit rules and the entry rules on their own, fed with hand-made tick
// values: which rule decides, the texts, the decay of the dynamic target, the
// emergency cooldown, the dynamic hedge and the entry gates.

#include <gtest/gtest.h>

#include "tests/trader/trader_fixture.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::TraderWorld;
using test::unstamped;

// Drives the exit and entry rules one tick at a time with a chosen price, log ratio and z-score,
// and checks the fields, printed lines and files they leave. The fixed clock T0 is the time of the
// tick, so holding times and cooldowns are set as offsets from it. RuleTrader opens the two steps
// to the tests and replaces planning and order execution, which leaves the decisions and their
// bookkeeping as the code under test. Rows mostly sit on a limit or just beside it, because
// whether a limit is inclusive is part of each rule.
constexpr double T0 = test::kWallStart;

// Exposes the two rule steps; the entry's plan always passes and the resting
// entry only records its calls.
class RuleTrader : public PairsTrader {
 public:
  using PairsTrader::PairsTrader;
  using PairsTrader::_entry_rules;
  using PairsTrader::_exit_rules;

  std::vector<int> entries;
  bool entry_fails = false;
  net::awaitable<EntryPlan> _plan_entry(double, double) override { co_return EntryPlan{}; }
  net::awaitable<void> _execute_entry_resting(int direction, double, double) override {
    // Recorded before the possible throw, so entries counts attempts, failed ones included. The
    // retry test below relies on this.
    entries.push_back(direction);
    // The text comes back in the trader's [ERROR] line, so the failure test expects it there word
    // for word.
    if (entry_fails) throw std::runtime_error("Initial entry limit orders failed (RequestTimeout or network error)");
    co_return;
  }
};

// A held spread entered at 60000 / 3000 with mean 0 and deviation 0.25, so
// that a log ratio of 0.25 * z gives the anchored z-score z exactly; the
// estimate at the entry prices is the fees alone.
struct ExitCase {
  const char* name;
  int direction = 1;
  double held = 3600.0;
  // The distance from the entry's mean in units of the entry's deviation. As 0.25 is a power of
  // two, multiplying and dividing by it loses nothing, and a row at -10 lands exactly on the
  // limit.
  double anchored = -3.0;
  // A long spread is short leg B, so a higher price here is a loss. At 3223.2375 the estimate is
  // -24.004, just past the limit of -24, though the text rounds it to -24.00.
  double mark_b = 3000.0;
  std::vector<std::string> symbols = {"BTC/USDT:USDT", "ETH/USDT:USDT"};
  // NaN marks the value as not given, since 0 would be a valid log ratio. The overshoot rows use
  // it because that rule compares the log ratio's distance from the mean, not a z-score.
  double log_ratio_override = std::nan("");  // instead of 0.25 * anchored
  double entry_std = 0.25;
  bool decay = true;
  bool stop_at_estimate = false;  // STOP_LOSS_USD set to the estimate itself
  std::string reason{};           // "" = no exit
  bool cooldown = false;
};

TEST(ExitRules, FirstRuleThatHoldsDecides) {
  // The decaying target stays at 0 for the first half of the 24 h and then moves one z unit over
  // the second half, towards the entry side. At 15 h that is (54000 - 43200) / 43200 = 0.25, at 21
  // h 0.75; a long spread takes it as negative, a short one as positive.
  const ExitCase cases[] = {
      {.name = "no rule holds"},
      {.name = "estimate exactly at the stop loss", .stop_at_estimate = true, .reason = "STOP_LOSS (PnL: $-0.19)"},
      {.name = "a stop loss of -24.004 shows as -24.00", .mark_b = 3223.2375, .reason = "STOP_LOSS (PnL: $-24.00)"},
      {.name = "stop loss and emergency together: the stop loss, no pause", .anchored = -12.0, .mark_b = 3223.2375,
       .reason = "STOP_LOSS (PnL: $-24.00)"},
      {.name = "held exactly the longest time", .held = 86400.0, .reason = "TIME_LIMIT_EXCEEDED"},
      {.name = "anchored z exactly -10", .anchored = -10.0,
       .reason = "EMERGENCY_Z_STOP (anchored_z=-10.00, PnL: $-0.19)", .cooldown = true},
      {.name = "anchored z +10 on a long spread", .anchored = 10.0,
       .reason = "EMERGENCY_Z_STOP (anchored_z=10.00, PnL: $-0.19)", .cooldown = true},
      {.name = "anchored z -9.99", .anchored = -9.99},
      {.name = "no entry deviation: no anchored z, no emergency, no reversion", .log_ratio_override = -5.0,
       .entry_std = 0.0},
      {.name = "decay off: exit at the target exactly", .held = 80000.0, .anchored = 0.0, .decay = false,
       .reason = "DYNAMIC_Z_REVERSION (anchored_z=0.00, target=0.00, PnL: $-0.19)"},
      {.name = "decay off: just short of the target", .held = 80000.0, .anchored = -0.001, .decay = false},
      {.name = "half the holding time: no decay yet", .held = 43200.0, .anchored = -0.01},
      {.name = "15 h: target -0.25", .held = 54000.0, .anchored = -0.25,
       .reason = "DYNAMIC_Z_REVERSION (anchored_z=-0.25, target=-0.25, PnL: $-0.19)"},
      {.name = "15 h: -0.26 is not yet there", .held = 54000.0, .anchored = -0.26},
      {.name = "21 h: target -0.75", .held = 75600.0, .anchored = -0.75,
       .reason = "DYNAMIC_Z_REVERSION (anchored_z=-0.75, target=-0.75, PnL: $-0.19)"},
      {.name = "short spread, 15 h: the upper target rises to 0.25", .direction = -1, .held = 54000.0,
       .anchored = 0.25, .reason = "DYNAMIC_Z_REVERSION (anchored_z=0.25, target=0.25, PnL: $-0.19)"},
      {.name = "short spread, 15 h: 0.3 is not yet there", .direction = -1, .held = 54000.0, .anchored = 0.3},
      {.name = "no profile: overshoot at 0.008", .symbols = {"BNB/USDT:USDT", "ETH/USDT:USDT"},
       .log_ratio_override = 0.008, .reason = "OVERSHOOT_REVERSION (PnL: $-0.13)"},
      {.name = "no profile: 0.0079 is short of it", .symbols = {"BNB/USDT:USDT", "ETH/USDT:USDT"},
       .log_ratio_override = 0.0079},
      {.name = "no profile, short spread: overshoot at -0.008", .direction = -1,
       .symbols = {"BNB/USDT:USDT", "ETH/USDT:USDT"}, .log_ratio_override = -0.008,
       .reason = "OVERSHOOT_REVERSION (PnL: $-0.13)"},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup;
    RuleTrader t(make_cfg(c.symbols), world.options());
    t.open_position = true;
    t.position_direction = c.direction;
    t.entry_z = -4.0;
    t.entry_ts = T0 - c.held;
    t.entry_mark_a = 60000.0;
    t.entry_mark_b = 3000.0;
    t.entry_mean_ratio = 0.0;
    t.entry_std_ratio = c.entry_std;
    // Set after construction because the profile switches decay on. With decay on, the row held
    // 80000 s at -0.001 would already be past a target of about -0.85 and exit.
    t.Z_DECAY_ENABLED = c.decay;
    // Needs the direction and entry prices set above. Taking the limit from the trader's own
    // estimate makes the two exactly equal, which proves that reaching the stop loss is enough.
    if (c.stop_at_estimate) t.STOP_LOSS_USD = t._estimate_pnl(60000.0, c.mark_b);
    const double log_ratio = std::isnan(c.log_ratio_override) ? 0.25 * c.anchored : c.log_ratio_override;

    // A second sink, opened after construction, keeps the set-up lines out of the comparison.
    CaptureSink out;
    // The tick's own deviation is 0.001 and its z is 0, both unlike the entry's. A log ratio of
    // -0.75 must be read as -0.75 / 0.25 = -3; dividing by the tick's value would give -750 and a
    // false emergency.
    test::run_coro(t._exit_rules(TickSignal{60000.0, c.mark_b, T0, log_ratio, 0.0, 0.001, 0.0}));
    EXPECT_EQ(t.exit_reason, c.reason) << c.name;
    EXPECT_EQ(t.closing_position, !c.reason.empty()) << c.name;
    std::vector<std::string> lines;
    // The emergency message comes before the exit line. When the stop loss holds as well, it
    // decides first, so neither this line nor the pause appears.
    if (c.cooldown)
      lines.push_back("[CRITICAL] Structural break detected. Emergency exit triggered. Trading paused for 4 hours.");
    if (!c.reason.empty()) {
      lines.push_back("[PAIRS EXIT] " + c.reason + ". Initiating Spread Chase.");
      // The close is timed from the tick's clock, not from a fresh reading of the time.
      EXPECT_EQ(t.close_start_ts, T0) << c.name;
    }
    EXPECT_EQ(unstamped(out.lines()), lines) << c.name;
    // The pause is 4 hours, 14400 s, from the tick. After other exits the field keeps its starting
    // 0.0, so a normal close does not delay the next entry.
    EXPECT_EQ(t.cooldown_until, c.cooldown ? T0 + 14400.0 : 0.0) << c.name;
  }
}

// Flat, BTC/ETH (base ratio 0.5, correlation gate 0.5) or ETH/SOL (base
// 1.5); mean 0 and deviation 0.001.
struct EntryCase {
  const char* name;
  // Given to the tick directly, not computed from the divergence, so the threshold on z and the
  // least divergence can be tested apart.
  double z = -4.5;
  double divergence = 0.0045;  // |log ratio - mean|, on the side of z
  double mark_a = 60000.0;
  // Compared with mark_a to choose the ratio. The default puts leg A below its average, which
  // gives the inverse of the base: 1 / 0.5 = 2.0.
  double btc_ema = 61000.0;
  std::vector<std::string> symbols = {"BTC/USDT:USDT", "ETH/USDT:USDT"};
  double base_ratio = std::nan("");  // instead of the profile's
  bool open = false;
  double cooldown_offset = std::nan("");  // cooldown_until - ts_now
  // Number of samples put into both return buffers; the correlation gate takes effect from 300 on.
  std::size_t returns = 0;
  double last_corr = 0.0;
  int direction = 0;       // the entry made, 0 none
  double hedge = 0.7;      // HEDGE_RATIO afterwards; it starts at 0.7
};

TEST(EntryRules, GatesHedgeAndDirection) {
  const std::vector<std::string> eth_sol = {"ETH/USDT:USDT", "SOL/USDT:USDT"};
  // The hedge left behind shows how far the rules got. An open spread or a running cooldown stops
  // them before the ratio is set, so 0.7 stays; the correlation, threshold and divergence gates
  // come later, so a blocked row still ends at 2.0. The z limit is strict, as -4.0 does not enter,
  // while a divergence of 0.0035 and a correlation of 0.5 pass.
  const EntryCase cases[] = {
      {.name = "a spread is open: nothing, the ratio untouched", .open = true},
      {.name = "one second before the cooldown ends", .cooldown_offset = 1.0},
      {.name = "at the cooldown's end", .cooldown_offset = 0.0, .direction = 1, .hedge = 2.0},
      {.name = "no average yet: the ratio untouched", .btc_ema = 0.0, .direction = 1},
      {.name = "leg A at its average: the inverse ratio", .btc_ema = 60000.0, .direction = 1, .hedge = 2.0},
      {.name = "below average at z -5: the fixed 0.5", .z = -5.0, .direction = 1, .hedge = 0.5},
      {.name = "ETH/SOL above average at z -6: the base", .z = -6.0, .btc_ema = 59000.0, .symbols = eth_sol,
       .direction = 1, .hedge = 1.5},
      {.name = "ETH/SOL below average", .symbols = eth_sol, .direction = 1, .hedge = 1.0 / 1.5},
      {.name = "ETH/SOL below average at z -5", .z = -5.0, .symbols = eth_sol, .direction = 1, .hedge = 0.5},
      {.name = "a base ratio of 0: 1.0", .base_ratio = 0.0, .direction = 1, .hedge = 1.0},
      {.name = "299 returns: the gate waits", .returns = 299, .last_corr = 0.0, .direction = 1, .hedge = 2.0},
      {.name = "300 returns at 0.49: blocked, the ratio already set", .returns = 300, .last_corr = 0.49, .hedge = 2.0},
      {.name = "300 returns at 0.5: passes", .returns = 300, .last_corr = 0.5, .direction = 1, .hedge = 2.0},
      {.name = "z exactly at the threshold", .z = -4.0, .hedge = 2.0},
      {.name = "divergence exactly the least", .divergence = 0.0035, .direction = 1, .hedge = 2.0},
      {.name = "divergence 0.0034", .divergence = 0.0034, .hedge = 2.0},
      {.name = "a high z: short spread", .z = 4.5, .direction = -1, .hedge = 2.0},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup;
    RuleTrader t(make_cfg(c.symbols), world.options());
    t.open_position = c.open;
    t.btc_ema = c.btc_ema;
    // A value that no branch produces for these rows, so finding 0.7 afterwards proves that the
    // ratio was not touched.
    t.HEDGE_RATIO = 0.7;
    if (!std::isnan(c.base_ratio)) t.BASE_HEDGE_RATIO = c.base_ratio;
    if (!std::isnan(c.cooldown_offset)) t.cooldown_until = T0 + c.cooldown_offset;
    for (std::size_t i = 0; i < c.returns; ++i) {
      // Only the count matters here. The rows at 0.49 and 0.5 hold the same zeros and differ only
      // in _last_corr, which is set directly below.
      t._ret_a_buf.push_back(0.0);
      t._ret_b_buf.push_back(0.0);
    }
    t._last_corr = c.last_corr;
    // Gives the unsigned divergence the side of z; with a mean of 0 the log ratio is the
    // divergence itself.
    const double log_ratio = c.z < 0 ? -c.divergence : c.divergence;

    CaptureSink out;
    test::run_coro(t._entry_rules(TickSignal{c.mark_a, 3000.0, T0, log_ratio, 0.0, 0.001, c.z}));
    EXPECT_EQ(t.entries, c.direction ? std::vector<int>{c.direction} : std::vector<int>{}) << c.name;
    EXPECT_DOUBLE_EQ(t.HEDGE_RATIO, c.hedge) << c.name;
    // The row that starts with an open spread must stay open although no entry was made, hence the
    // first half of the condition.
    EXPECT_EQ(t.open_position, c.open || c.direction != 0) << c.name;
    if (c.direction == 0) {
      // A refused entry prints nothing, whichever gate stopped it. The checks after this block
      // hold only for a made entry, so the loop moves on.
      EXPECT_TRUE(out.lines().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(t.position_direction, c.direction) << c.name;
    EXPECT_EQ(t.entry_z, c.z) << c.name;
    EXPECT_EQ(t.entry_ts, T0) << c.name;
    EXPECT_EQ(t.entry_mark_a, c.mark_a) << c.name;
    // Mean and deviation are frozen at entry because the exit rules measure the anchored z-score
    // against them, not against those of later ticks.
    EXPECT_EQ(t.entry_mean_ratio, 0.0) << c.name;
    EXPECT_EQ(t.entry_std_ratio, 0.001) << c.name;
    EXPECT_TRUE(std::filesystem::exists(PairsTrader::ENTRY_STATE_FILE)) << c.name;
    const std::string journal = test::read_text("data/trades_pairs.csv");
    // The commas on both sides tie the match to a complete journal column, so the action must be
    // exactly this word.
    EXPECT_NE(journal.find(c.direction > 0 ? ",ENTRY_LONG_SPREAD," : ",ENTRY_SHORT_SPREAD,"), std::string::npos)
        << c.name;
  }
}

// Fixes the wording and rounding of the entry line. The divergence is shown as an unsigned
// percentage, so -0.00512 becomes 0.51%, while z keeps its sign. A short spread swaps the words
// Long and Short but not the order of the legs.
TEST(EntryRules, EntryLineForms) {
  struct Case {
    double z, log_ratio;
    std::string line;
  };
  const Case cases[] = {
      {-4.2345, -0.00512,
       "[PAIRS ENTRY] Long Spread | Z=-4.23 | Div=0.51% | Long BTC/USDT:USDT, Short ETH/USDT:USDT"},
      {4.5, 0.0045, "[PAIRS ENTRY] Short Spread | Z=4.50 | Div=0.45% | Short BTC/USDT:USDT, Long ETH/USDT:USDT"},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup;
    RuleTrader t(make_cfg(), world.options());
    CaptureSink out;
    test::run_coro(t._entry_rules(TickSignal{60000.0, 3000.0, T0, c.log_ratio, 0.0, 0.001, c.z}));
    EXPECT_EQ(unstamped(out.lines()), std::vector<std::string>{c.line});
  }
}

// A failed execution says why and leaves the trader flat: no state file, no
// journal row, and no pause, so the next tick may try again.
TEST(EntryRules, FailedExecutionRevertsToFlat) {
  TraderWorld world;
  CaptureSink setup;
  RuleTrader t(make_cfg(), world.options());
  t.entry_fails = true;
  CaptureSink out;
  const TickSignal tick{60000.0, 3000.0, T0, -0.0045, 0.0, 0.001, -4.5};
  test::run_coro(t._entry_rules(tick));
  // The entry line is printed before the orders are tried, so it appears even for an entry that
  // fails; the error and the wait follow it.
  EXPECT_EQ(unstamped(out.lines()),
            (std::vector<std::string>{
                "[PAIRS ENTRY] Long Spread | Z=-4.50 | Div=0.45% | Long BTC/USDT:USDT, Short ETH/USDT:USDT",
                "[ERROR] Entry execution aborted: Initial entry limit orders failed (RequestTimeout or network "
                "error). Reverting state.",
                "[PAIRS ENTRY] Entry given up (1 in a row); the next entry waits 10s."}));
  EXPECT_FALSE(t.open_position);
  EXPECT_EQ(t.position_direction, 0);
  EXPECT_FALSE(std::filesystem::exists(PairsTrader::ENTRY_STATE_FILE));
  // Only the header is left, which shows that the row is written after execution succeeds and not
  // before.
  EXPECT_EQ(test::read_text("data/trades_pairs.csv"), "timestamp,pair,action,sym_a_price,sym_b_price,z_score,pnl\r\n");
  // A given-up entry paid its fees: the next waits 10 s, not a tick.
  t.entry_fails = false;
  TickSignal later = tick;
  later.ts_now = T0 + 9.0;
  test::run_coro(t._entry_rules(later));
  // Still one attempt, the failed one: 9 s is inside the wait even though execution would now
  // succeed.
  EXPECT_EQ(t.entries, (std::vector<int>{1}));
  later.ts_now = T0 + 10.0;
  test::run_coro(t._entry_rules(later));
  // The wait ends at exactly 10 s, so this tick is let through and the second attempt opens the
  // spread.
  EXPECT_EQ(t.entries, (std::vector<int>{1, 1}));
  EXPECT_TRUE(t.open_position);
}

}  // namespace
}  // namespace orvane
