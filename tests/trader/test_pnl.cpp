// Leg notionals, the PnL estimate and the signed size of a position record.

#include <gtest/gtest.h>

#include "tests/trader/trader_fixture.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::TraderWorld;
using json = nlohmann::ordered_json;

// The ratio is leg A's notional over leg B's. Below 1 leg A is the smaller and gets the 160, with
// B = 160 / ratio; from 1 up leg B gets it, with A = 160 * ratio.
TEST(LegNotionals, SmallerLegCarriesTheNotional) {
  struct Case {
    double ratio, a, b;
  };
  // 0.5 gives 160 and 160 / 0.5 = 320; 2.0 gives 320 and 160. The 0.999 case sits just under the
  // switch, where B is about 160.16, so the two branches must meet at 1 without a jump.
  const Case cases[] = {{0.5, 160.0, 320.0}, {0.999, 160.0, 160.0 / 0.999}, {1.0, 160.0, 160.0},
                        {1.5, 240.0, 160.0}, {2.0, 320.0, 160.0}};
  for (const auto& c : cases) {
    const auto n = leg_notionals(160.0, c.ratio);
    EXPECT_DOUBLE_EQ(n.a, c.a) << "ratio " << c.ratio;
    EXPECT_DOUBLE_EQ(n.b, c.b) << "ratio " << c.ratio;
  }
}

TEST(EstimatePnl, WorkedExamplesAndNeutralCases) {
  struct Case {
    const char* name;
    bool open;
    // 1 is long leg A and short leg B; -1 is the reverse, which flips the gross but not the fees.
    int direction;
    double entry_a, entry_b;
    double mark_a, mark_b;
    bool taker;
    double expected;
    // With the default value the estimate uses the notionals, 160 and 320 at hedge 0.5. Both legs
    // move 1 % in favour of a long spread: 1.6 + 3.2 = 4.8 gross. Fees are 480 * 0.0004 = 0.192
    // with a maker exit, giving 4.608, and 480 * 0.0006 = 0.288 with a taker exit, giving 4.512.
    HeldLegs held{};  // nothing known: the notionals
  };
  // Held 0.001 BTC long and 0.05 ETH short, entered at 100000 and 4000:
  // gross 1000 * 0.001 + 40 * 0.05 = 3.0, fees (100 + 200) * 0.0002 a side.
  HeldLegs held;
  held.confirm({0.001, -0.05});
  // An entry not settled yet is valued at what a read showed its legs hold
  // (here leg A only: 1000 * 0.001 gross, fees 100 * 0.0002 a side), and
  // at nothing before any read.
  HeldLegs pending;
  pending.plan({0.001, -0.05});
  // Copied before seen is set, so the two cases share one plan and differ only in what was read.
  // The planned leg B must add nothing to the result.
  HeldLegs pending_seen = pending;
  pending_seen.seen = LegQuantities{0.001, 0.0};
  const Case cases[] = {
      {"held quantities, maker exit", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, false, 3.0 - 0.12, held},
      {"held quantities, taker exit", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, true, 3.0 - 0.18, held},
      {"pending, nothing read yet: nothing known", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, false, 0.0, pending},
      {"pending: what a read showed", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, false, 1.0 - 0.04, pending_seen},
      {"long spread, maker exit", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, false, 4.608},
      {"long spread, taker exit", true, 1, 100000.0, 4000.0, 101000.0, 3960.0, true, 4.512},
      {"short spread", true, -1, 100000.0, 4000.0, 101000.0, 3960.0, false, -4.992},
      {"marks at entry: fees only", true, 1, 100000.0, 4000.0, 100000.0, 4000.0, false, -0.192},
      {"marks at entry, taker exit", true, 1, 100000.0, 4000.0, 100000.0, 4000.0, true, -0.288},
      {"flat", false, 1, 100000.0, 4000.0, 101000.0, 3960.0, true, 0.0},
      {"entry price of leg B missing", true, 1, 100000.0, 0.0, 101000.0, 3960.0, false, 0.0},
  };
  // One trader serves every case, so the loop has to set each of the five fields again or a case
  // would inherit the previous one's position.
  TraderWorld world;
  CaptureSink out;
  PairsTrader trader(make_cfg(), world.options());
  // The expected figures of the notional cases hold only at this ratio, so a different one stops
  // the test here.
  ASSERT_DOUBLE_EQ(trader.HEDGE_RATIO, 0.5);
  for (const auto& c : cases) {
    trader.open_position = c.open;
    trader.position_direction = c.direction;
    trader.entry_mark_a = c.entry_a;
    trader.entry_mark_b = c.entry_b;
    trader.held_legs = c.held;
    EXPECT_NEAR(trader._estimate_pnl(c.mark_a, c.mark_b, c.taker), c.expected, 1e-9) << c.name;
  }
}


// A leg stands at its quantity within 5 % of it; two legs at one hedge stand
// at the same share of theirs within 5 %; the larger leg is brought down to
// the smaller one's share, never above its quantity.
TEST(HeldLegs, HedgeAndReductions) {
  struct Case {
    const char* name;
    LegQuantities held;
    bool at_quantities, at_hedge;
    // Amounts to take off each leg, written without sign whatever side the leg is on.
    LegQuantities reductions;
  };
  // The quantities aimed for: long leg A, short leg B. A leg's share is what it holds divided by
  // its figure here.
  const LegQuantities aim{0.002, -0.106};
  // With leg B at 0.1 its share is 0.1 / 0.106, about 0.943, so leg A comes down to 0.002 * 0.943.
  // The 5 % tolerance affects only the two checks: at 0.102 both are true, yet a small reduction
  // of leg A is still returned. A leg above its quantity is cut back to it, 0.2 - 0.106 = 0.094. A
  // leg on the wrong side counts as no share, so both legs are closed in full.
  const Case cases[] = {
      {"both at their quantities", {0.002, -0.106}, true, true, {0.0, 0.0}},
      {"leg B 4 % short: dust", {0.002, -0.102}, true, true, {0.002 - 0.002 * 0.102 / 0.106, 0.0}},
      {"leg B 5.7 % short: more than dust", {0.002, -0.1}, false, false, {0.002 - 0.002 * 0.1 / 0.106, 0.0}},
      {"leg A at half", {0.001, -0.106}, false, false, {0.0, 0.053}},
      {"both at half: one hedge", {0.001, -0.053}, false, true, {0.0, 0.0}},
      {"leg B grew beyond its quantity", {0.002, -0.2}, false, false, {0.0, 0.094}},
      {"leg B flat", {0.002, 0.0}, false, false, {0.002, 0.0}},
      {"leg B on the wrong side", {0.002, 0.05}, false, false, {0.002, 0.05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at_quantities(aim, c.held), c.at_quantities) << c.name;
    EXPECT_EQ(at_hedge(aim, c.held), c.at_hedge) << c.name;
    const LegQuantities r = hedge_reductions(aim, c.held);
    // The expected values come from divisions, so they are compared within 1e-12, far below the
    // smallest nonzero reduction in the table, about 0.0000755.
    EXPECT_NEAR(r.a, c.reductions.a, 1e-12) << c.name;
    EXPECT_NEAR(r.b, c.reductions.b, 1e-12) << c.name;
  }
  // Reductions take each leg towards flat, whatever its side.
  EXPECT_EQ(after_reductions({0.002, -0.106}, {0.001, 0.053}), (LegQuantities{0.001, -0.053}));
}

TEST(ParsePositionAmt, SignedSizeRule) {
  struct Case {
    const char* name;
    bool present;
    json record;
    double expected;
  };
  // A positionAmt that is present decides even when it is 0: with contracts 2 beside it the result
  // is still 0. Numbers may also arrive as text.
  const Case cases[] = {
      {"no record", false, nullptr, 0.0},
      {"empty map", true, json::object(), 0.0},
      {"null", true, json(nullptr), 0.0},
      {"contracts short", true, {{"contracts", 0.5}, {"side", "short"}}, -0.5},
      {"contracts short, capitals", true, {{"contracts", 0.5}, {"side", "SHORT"}}, -0.5},
      {"contracts long", true, {{"contracts", 0.5}, {"side", "long"}}, 0.5},
      {"signed positionAmt not negated twice", true, {{"positionAmt", -0.5}, {"side", "short"}}, -0.5},
      {"signed positionAmt as text", true, {{"positionAmt", "-0.5"}, {"side", "short"}}, -0.5},
      {"unsigned positionAmt on a short", true, {{"positionAmt", 0.5}, {"side", "short"}}, -0.5},
      {"positionAmt zero wins over contracts", true, {{"positionAmt", 0}, {"contracts", 2}, {"side", "long"}}, 0.0},
      {"contracts none", true, {{"contracts", nullptr}, {"side", "short"}}, 0.0},
      {"contracts empty text", true, {{"contracts", ""}, {"side", "short"}}, 0.0},
      {"raw positionAmt only under info", true, {{"info", {{"positionAmt", "-3"}}}, {"contracts", 3.0}, {"side", "short"}},
       -3.0},
      {"no side", true, {{"contracts", 0.002}}, 0.002},
  };
  for (const auto& c : cases) {
    const double v = c.present ? PairsTrader::_parse_position_amt(c.record) : PairsTrader::_parse_position_amt(nullptr);
    EXPECT_DOUBLE_EQ(v, c.expected) << c.name;
  }
  // Text that is no number throws, unlike a null size, which reads as 0; an unreadable size is
  // thus not taken for a flat leg.
  EXPECT_THROW(PairsTrader::_parse_position_amt(json{{"contracts", "many"}}), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
