// Supervision that never goes blind: the real trader and adapters against
// the fake exchange, in virtual time, where a risk exit is followed by the
// same signal, the market data stops, freezes or loses a leg, the shutdown
// keeps or fails to close a spread, or the exchange answers a read with no
// positions. Each checks what was sent, the positions after, the journal,
// the state files and the status.

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using namespace test;

std::string status_of(ExchangeWorld& w) {
  return w.trader()._build_status(kEntryA, kLegB, w.world.clock.wall()).status;
}

// Leg A's limit buy at 59730.6 and leg B's limit sell at 3000 fill at once.
void filling_books(ExchangeWorld& w) {
  w.fx.set_book("BTCUSDT", {{59600.0, 1.0}}, {{59700.0, 1.0}});
  w.fx.set_book("ETHUSDT", {{3000.0, 1.0}, {2900.0, 5.0}}, {{3001.0, 1.0}});
}

// A stop loss or the time limit closes a long spread while the z-score
// still calls for a long spread: no long spread is entered again until the
// z-score has been back inside the threshold, or until 4 hours have
// passed; said once. Both legs up 13 % keep the z-score at -4.5 and lose
// 26 USDT on the legs held: the stop loss.
TEST(RiskExit, IsNotFollowedByTheSameEntry) {
  struct Case {
    const char* name;
    double held_for;        // the spread's age at the exit
    double a, b;            // the exit's prices
    std::string exit;       // the journal's action, by its start
    std::string kind;       // what ended it, in the line
    bool waits_out;         // the 4 hours pass (else the z-score comes back)
  };
  const Case cases[] = {
      {"stop loss, the z-score comes back", 600.0, kEntryA * 1.13, kLegB * 1.13, "STOP_LOSS (PnL: $-", "its stop loss",
       false},
      {"time limit, 4 hours pass", 86400.0, kEntryA, kLegB, "TIME_LIMIT_EXCEEDED", "its time limit", true},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, c.held_for, -4.5, true);
    CaptureSink out;
    w.tick(c.a, c.b);
    ASSERT_TRUE(t.closing_position) << c.name;
    fill_resting_orders(w);
    w.pass(1.0);
    w.tick(c.a, c.b);
    ASSERT_FALSE(t.open_position) << c.name;
    auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + "," + c.exit, 0), 0u) << c.name << ": " << rows[0];

    // The same z-score, tick after tick (and past a 60-s check): nothing sent.
    filling_books(w);
    w.fx.clear_requests();
    for (int i = 0; i < 70; ++i) {
      w.pass(1.0);
      w.tick(c.a, c.b);
    }
    const std::string blocked = "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered: the last long spread ended on " +
                                c.kind + ". No new long spread until the z-score is back inside \u00b14.0 or 4 hours "
                                         "have passed.";
    auto lines = trader_lines(out);
    EXPECT_EQ(count_prefix(lines, blocked), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(count_prefix(lines, "[PAIRS ENTRY] Long Spread | "), 0u) << c.name;
    EXPECT_TRUE(w.orders().empty()) << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(status_of(w), "SCANNING") << c.name;

    if (c.waits_out) {
      w.pass(4 * 3600.0);
      t.last_sample_ts = w.world.clock.wall() - 1.0;  // the history stays current
    } else {
      w.pass(1.0);
      w.tick(leg_a_at(-1.0), kLegB);  // back inside the threshold
      w.pass(1.0);
    }
    w.tick(kEntryA, kLegB);
    lines = trader_lines(out);
    EXPECT_EQ(count_prefix(lines, "[PAIRS ENTRY] Long Spread | Z=-4.50"), 1u) << c.name;
    EXPECT_TRUE(t.open_position) << c.name;
    rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[1].rfind(kPair + ",ENTRY_LONG_SPREAD,59730.6100,3000.0000,", 0), 0u) << c.name << ": " << rows[1];
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
  }
}

}  // namespace
}  // namespace orvane
