// Never an unhedged or doubled leg: the real trader and adapters against the
// fake exchange, in virtual time, where an entry, the supervision of a held
// spread or a close at market could leave one leg alone or twice its size.
// Each checks what was sent, the positions after, the journal, the
// entry-state file and the status.

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::count_prefix;
using test::ExchangeWorld;
using test::fill_resting_orders;
using test::has_line;
using test::kEntryA;
using test::kEth;
using test::kLegB;
using test::kPair;
using test::long_pnl;
using test::sent;
using test::SentOrder;
using test::trader_lines;
using test::unstamped_lines;

const std::string kEntryLine =
    "[PAIRS ENTRY] Long Spread | Z=-4.50 | Div=0.45% | Long BTC/USDT:USDT, Short ETH/USDT:USDT";
const std::string kSending = "[EXEC] Sending Post-Only Limit orders for BTC/USDT:USDT and ETH/USDT:USDT";
const std::string kAbandoned = "[EXEC] Entry abandoned: cancelling both legs' orders and closing whatever filled.";
const std::string kGivenUp = "[PAIRS ENTRY] Entry given up (1 in a row); the next entry waits 10s.";

const SentOrder kLimitBuyA{"BTCUSDT", "BUY", "LIMIT", "0.002", "59730.6", "GTC", "false", std::nullopt};
const SentOrder kLimitSellB{"ETHUSDT", "SELL", "LIMIT", "0.106", "3000", "GTC", "false", std::nullopt};
const SentOrder kCloseA{"BTCUSDT", "SELL", "MARKET", "0.002", std::nullopt, std::nullopt, "true", std::nullopt};

// Leg A's limit buy crosses the book and fills at once; leg B's limit sell
// rests (or fills, with `b_fills`).
void books(ExchangeWorld& w, bool b_fills = false) {
  w.fx.set_book("BTCUSDT", {{59600.0, 1.0}}, {{59700.0, 1.0}});
  if (b_fills)
    w.fx.set_book("ETHUSDT", {{3000.0, 1.0}}, {{3001.0, 1.0}});
  else
    w.fx.set_book("ETHUSDT", {{2500.0, 50.0}}, {{3500.0, 50.0}});
}

std::vector<SentOrder> sent_orders(const ExchangeWorld& w) {
  std::vector<SentOrder> out;
  for (const auto& o : w.orders()) out.push_back(sent(o));
  return out;
}

std::string status_of(ExchangeWorld& w, double a, double b) {
  return w.trader()._build_status(a, b, w.world.clock.wall()).status;
}

// Flat after an entry that did not stand: no journal row, no state file,
// nothing held on either leg.
void expect_flat_everywhere(ExchangeWorld& w, const std::string& name) {
  PairsTrader& t = w.trader();
  EXPECT_FALSE(t.open_position) << name;
  EXPECT_EQ(t.position_direction, 0) << name;
  EXPECT_TRUE(w.journal_rows().empty()) << name;
  EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << name;
  EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << name;
  EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << name;
  EXPECT_EQ(status_of(w, kEntryA, kLegB), "SCANNING") << name;
}

// BTC near 90000: $160 truncates to 0.001 BTC, under BTC's 100-USDT minimum.
// Nothing is sent on either leg, the refusal names the leg and why, and it
// is told again only after a minute or when the reason changes.
TEST(EntrySafety, ALegBelowItsMinimumSendsNothing) {
  ExchangeWorld w;
  w.trader();
  const auto at = [](double scale) { return std::pair{test::leg_a_at(-4.5) * scale, kLegB * scale}; };
  const auto [a, b] = at(1.5);
  const std::string notional_line = "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: BTC/USDT:USDT: "
                                    "0.001 contracts at " + money(a) + " are " + fixed(0.001 * a, 2) +
                                    " USDT, below the minimum notional of 100.0 USDT.";
  CaptureSink out;
  w.tick(a, b);
  EXPECT_EQ(trader_lines(out), std::vector<std::string>{notional_line});
  w.pass(30.0);
  w.tick(a, b);
  EXPECT_EQ(trader_lines(out).size(), 1u);  // the same reason within the minute
  w.pass(31.0);
  w.tick(a, b);
  EXPECT_EQ(trader_lines(out), (std::vector<std::string>{notional_line, notional_line}));

  // Another reason is told at once: here leg A truncates to nothing.
  const auto [a2, b2] = at(3.5);
  w.pass(1.0);
  w.tick(a2, b2);
  const auto lines = trader_lines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: BTC/USDT:USDT: " +
                          py_repr(160.0 / a2) + " contracts round to nothing at the market's step.");

  EXPECT_TRUE(w.orders().empty());
  EXPECT_EQ(count_prefix(unstamped_lines(out), "[PAIRS ENTRY] Long Spread | "), 0u);
  expect_flat_everywhere(w, "below the minimum");
}

// A leg left over on the exchange (here -0.05 ETH, an earlier abandoned
// entry's) is never counted as the new entry's fill: the entry waits until
// both legs read flat, and once the orphan check has closed the leftover the
// spread is entered with exactly its own quantities.
TEST(EntrySafety, EntersOnlyOnFlatLegs) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  books(w, true);
  w.fx.set_position("ETHUSDT", -0.05, 3000.0);
  t._last_position_check_ts = w.world.clock.wall();  // no orphan check in this tick

  CaptureSink out;
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(trader_lines(out),
            std::vector<std::string>{"[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: ETH/USDT:USDT "
                                     "holds -0.05 on the exchange; an entry starts only on flat legs."});
  EXPECT_TRUE(w.orders().empty());
  EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), 2u);  // one read of both legs
  EXPECT_EQ(status_of(w, kEntryA, kLegB), "SCANNING");

  // The orphan check closes the leftover; the entry in the same tick finds
  // both legs flat.
  w.pass(60.0);
  w.tick(kEntryA, kLegB);
  const SentOrder close_leftover{"ETHUSDT", "BUY", "MARKET", "0.05", std::nullopt, std::nullopt, "true", std::nullopt};
  EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{close_leftover, kLimitBuyA, kLimitSellB}));
  EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002);
  EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106);
  EXPECT_TRUE(t.open_position);
  ASSERT_EQ(w.journal_rows().size(), 1u);
  EXPECT_EQ(w.journal_rows()[0].rfind(kPair + ",ENTRY_LONG_SPREAD,", 0), 0u) << w.journal_rows()[0];
  EXPECT_TRUE(ExchangeWorld::entry_state_exists());
  EXPECT_EQ(status_of(w, kEntryA, kLegB), "IN SPREAD");
}

// An entry refused after reading the exchange (a leg still held, or the
// positions unreadable) is planned and read again after 1, 2, 4 … s, not at
// every tick of a z-score that stays past the threshold: 10 ticks plan at
// 0, 1, 3 and 7 s only. Told once; once the legs read flat, the next due
// plan enters.
TEST(EntrySafety, ARefusalAfterAReadIsNotReadAgainEveryTick) {
  struct Case {
    const char* name;
    bool outage;                 // else ETH held
    std::size_t reads_per_plan;  // positionRisk requests (an outage stops at leg A)
    std::string line;            // the refusal, by its start
  };
  const Case cases[] = {
      {"a leg held", false, 2,
       "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: ETH/USDT:USDT holds -0.05 on the exchange; "
       "an entry starts only on flat legs."},
      {"the positions unreadable", true, 1,
       "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: the legs' positions could not be read ("},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    books(w, true);
    if (c.outage)
      w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = -1, .http_status = 503,
                      .code = -1001, .msg = "Internal error."});
    else
      w.fx.set_position("ETHUSDT", -0.05, 3000.0);
    t._last_position_check_ts = w.world.clock.wall();  // no orphan check in these ticks

    CaptureSink out;
    for (int i = 0; i < 10; ++i) {
      if (i > 0) w.pass(1.0);
      w.tick(kEntryA, kLegB);
    }
    EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), 4 * c.reads_per_plan) << c.name;
    const auto lines = trader_lines(out);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
    EXPECT_TRUE(w.orders().empty()) << c.name;

    // The legs read flat again: nothing before the next plan is due at 15 s,
    // then the entry goes out.
    w.fx.clear_faults();
    w.fx.set_position("ETHUSDT", 0.0, 0.0);
    for (int i = 10; i < 15; ++i) {
      w.pass(1.0);
      w.tick(kEntryA, kLegB);
    }
    EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), 4 * c.reads_per_plan) << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    w.pass(1.0);
    w.tick(kEntryA, kLegB);
    EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB})) << c.name;
    EXPECT_TRUE(t.open_position) << c.name;
    EXPECT_EQ(t._entry_retry.failures(), 0) << c.name;
  }
}

// The 60-s check closes the held leg: the paced entry is planned again on
// the next tick, not up to 30 s later.
TEST(EntrySafety, TheOrphanCheckEndsThePacingOfARefusedEntry) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  books(w, true);
  w.fx.set_position("ETHUSDT", -0.05, 3000.0);
  t._last_position_check_ts = w.world.clock.wall();
  CaptureSink out;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) w.pass(1.0);
    w.tick(kEntryA, kLegB);
  }
  ASSERT_GT(t._entry_retry.failures(), 0);
  EXPECT_TRUE(w.orders().empty());

  // The check closes ETH; the entry, read flat, goes out in the same tick.
  t._last_position_check_ts = w.world.clock.wall() - 61.0;
  w.pass(1.0);
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(t._entry_retry.failures(), 0);
  EXPECT_TRUE(t.open_position) << ::testing::PrintToString(trader_lines(out));
  const auto sent = sent_orders(w);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::vector<SentOrder>(sent.begin() + 1, sent.end()), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB}));
}

// Leg B's limit order is refused while leg A's fills at once: the entry is
// given up right away, its orders cancelled and the filled leg closed at
// market, not left for the orphan check a minute later.
TEST(EntrySafety, AnAbandonedEntryCleansUpAtOnce) {
  ExchangeWorld w;
  w.trader();
  books(w);
  w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "ETHUSDT"}}, .code = -2019,
                  .msg = "Margin is insufficient."});
  const double start = w.world.clock.steady_seconds();

  CaptureSink out;
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(trader_lines(out),
            (std::vector<std::string>{
                kEntryLine, kSending,
                "[ERROR] Limit order placement failed. Attempting to cancel resting orders before aborting.",
                kAbandoned,
                "[ERROR] Entry execution aborted: Initial entry limit orders failed (RequestTimeout or network "
                "error). Reverting state.",
                kGivenUp}));
  EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB, kCloseA}));
  EXPECT_EQ(w.orders("ETHUSDT").at(0).code, -2019);
  // Both legs cancelled before the close, and again once it is confirmed flat.
  EXPECT_EQ(w.requests("DELETE", "/fapi/v1/allOpenOrders").size(), 4u);
  EXPECT_TRUE(w.fx.open_orders().empty());
  EXPECT_LT(w.world.clock.steady_seconds() - start, 5.0);  // no rest, no wait for the orphan check
  expect_flat_everywhere(w, "abandoned entry");
}

// After the rest, a leg is topped up at market only once its cancel is
// confirmed: by the exchange, or by an open-orders read that shows none. A
// cancel that cannot be confirmed gets no top-up; the entry is unwound, no
// entry goes out while the order may rest, and the next 60-s check cancels
// it.
TEST(EntrySafety, NoTopUpBesideAnUnconfirmedCancel) {
  struct Case {
    const char* name;
    fake::Fault fault;  // on leg B's cancels
    bool stands;        // the entry stands, topped up
  };
  const Case cases[] = {
      {"cancel refused, the order still rests",
       {.method = "DELETE", .path = "/fapi/v1/allOpenOrders", .params = {{"symbol", "ETHUSDT"}}, .times = -1,
        .http_status = 503, .code = -1001, .msg = "Internal error."},
       false},
      {"cancel answers lost, the order gone",
       {.method = "DELETE", .path = "/fapi/v1/allOpenOrders", .params = {{"symbol", "ETHUSDT"}}, .times = 2,
        .http_status = 503, .code = -1001, .msg = "Internal error.", .after_processing = true},
       true},
  };
  const SentOrder top_up{"ETHUSDT", "SELL", "MARKET", "0.106", std::nullopt, std::nullopt, "false", std::nullopt};
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    books(w);
    w.fx.add_fault(c.fault);
    CaptureSink out;
    w.tick(kEntryA, kLegB);
    const auto lines = trader_lines(out);
    const std::string not_confirmed = "[EXEC] Cancel of ETH/USDT:USDT not confirmed: an order may still rest there.";
    // A refused cancel is checked by reading the open orders: after the rest,
    // when the entry is abandoned, and once its close is confirmed flat.
    EXPECT_EQ(w.requests("GET", "/fapi/v1/openOrders").size(), c.stands ? 1u : 3u) << c.name;
    if (c.stands) {
      EXPECT_FALSE(has_line(lines, not_confirmed)) << c.name;
      EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB, top_up})) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
      EXPECT_TRUE(t.open_position) << c.name;
      EXPECT_EQ(w.journal_rows().size(), 1u) << c.name;
      EXPECT_TRUE(ExchangeWorld::entry_state_exists()) << c.name;
      EXPECT_EQ(status_of(w, kEntryA, kLegB), "IN SPREAD") << c.name;
      continue;
    }
    // The doubtful leg is told once, not at each cancel that follows.
    EXPECT_EQ(lines, (std::vector<std::string>{kEntryLine, kSending, not_confirmed, kAbandoned,
                                               "[ERROR] Entry execution aborted: the cancel of ETH/USDT:USDT was not "
                                               "confirmed. Reverting state.",
                                               kGivenUp}))
        << c.name;
    // No top-up of leg B; leg A closed; leg B's order still rests.
    EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB, kCloseA})) << c.name;
    EXPECT_EQ(w.fx.open_orders("ETHUSDT").size(), 1u) << c.name;
    expect_flat_everywhere(w, c.name);

    // While that order may rest, no entry goes out beside it (tried once
    // the given-up entry's pause has passed).
    w.pass(11.0);
    w.tick(kEntryA, kLegB);
    const auto refused = trader_lines(out);
    ASSERT_FALSE(refused.empty()) << c.name;
    EXPECT_EQ(refused.back(), "[PAIRS ENTRY] Long Spread at Z=-4.50 not entered, nothing sent: an order may "
                              "still rest on ETH/USDT:USDT (its cancel was not confirmed).")
        << c.name;
    EXPECT_EQ(w.orders().size(), 3u) << c.name;

    // The exchange answers again: the next check cancels what rests there.
    w.fx.clear_faults();
    w.pass(60.0);
    w.tick(60000.0, kLegB);  // z about 0: no entry
    EXPECT_TRUE(has_line(unstamped_lines(out), "[RECONCILE] The orders left on ETH/USDT:USDT are cancelled."))
        << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_TRUE(t._stale_order_legs.empty()) << c.name;
  }
}

// Leg B's market top-up is refused (margin insufficient): one leg filled and
// the other empty is no spread. Both legs are unwound and the trader is flat,
// with no journal row and no "real fills" taken from the signal.
TEST(EntrySafety, AOneLeggedEntryIsUnwound) {
  ExchangeWorld w;
  w.trader();
  books(w);
  w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "ETHUSDT"}, {"type", "MARKET"}},
                  .times = -1, .code = -2019, .msg = "Margin is insufficient."});
  CaptureSink out;
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(trader_lines(out),
            (std::vector<std::string>{
                kEntryLine, kSending, "[EXEC] ETH/USDT:USDT partial fill. Taker fallback for 0.106000",
                "[EXEC] ETH/USDT:USDT holds 0.0 of 0.106 after the top-up: not a hedged spread.", kAbandoned,
                "[ERROR] Entry execution aborted: one leg was not filled, both legs unwound. Reverting state.",
                kGivenUp}));
  const SentOrder top_up{"ETHUSDT", "SELL", "MARKET", "0.106", std::nullopt, std::nullopt, "false", std::nullopt};
  EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{kLimitBuyA, kLimitSellB, top_up, kCloseA}));
  EXPECT_EQ(w.orders("ETHUSDT").at(1).code, -2019);
  expect_flat_everywhere(w, "one-legged entry");
}

// One leg gone on two reads 2 s apart (leg A liquidated): a broken spread.
// What remains is closed at market with a journal row of its own. A close
// the exchange refuses, or accepts without executing it, leaves a naked leg:
// it is tried again at market 1 s later (the back-off), never chased with
// maker limits for a minute, and nothing is journaled before a read shows
// the leg flat.
TEST(SupervisionSafety, ABrokenSpreadIsClosed) {
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;  // on the first close order
    std::string failure;               // its line
  };
  const Case cases[] = {
      {"leg B closed at market", std::nullopt, ""},
      {"its close refused", fake::Fault{.method = "POST", .path = "/fapi/v1/order", .code = -2019,
                                        .msg = "Margin is insufficient."},
       "[EXEC] Market close order for ETH/USDT:USDT was not placed; the leg stays open."},
      {"its close accepted, nothing executed", fake::Fault{.method = "POST", .path = "/fapi/v1/order", .expire = true},
       "[EXEC] Close not confirmed: ETH/USDT:USDT still holds -0.106 after the market close."},
  };
  const SentOrder close_b{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt, std::nullopt, "true", std::nullopt};
  const double z = (std::log(kEntryA / kLegB) - std::log(20.0)) / test::kStd;
  const std::string row = kPair + ",BROKEN_SPREAD_CLOSE,59730.6100,3000.0000," + fixed(z, 4) + "," +
                          fixed(long_pnl(kEntryA, kLegB, true), 6);
  const std::string found =
      "[RECONCILE] Broken spread: BTC/USDT:USDT is flat while ETH/USDT:USDT still holds -0.106. Closing what remains.";
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB);
    w.fx.set_position("BTCUSDT", 0.0, 0.0);
    if (c.fault) w.fx.add_fault(*c.fault);
    w.pass(60.0);
    w.fx.clear_requests();
    const double start = w.world.clock.steady_seconds();
    const double ts0 = w.world.clock.wall();

    CaptureSink out;
    w.tick_at(kEntryA, kLegB, ts0);
    EXPECT_GE(w.world.clock.steady_seconds() - start, 2.0) << c.name;
    EXPECT_EQ(sent_orders(w), std::vector<SentOrder>{close_b}) << c.name;
    if (!c.fault) {
      EXPECT_EQ(trader_lines(out), std::vector<std::string>{found}) << c.name;
    } else {
      const std::string again = "[RECONCILE] Close of what remains failed; it is tried again at market.";
      EXPECT_EQ(trader_lines(out), (std::vector<std::string>{found, c.failure, again})) << c.name;
      EXPECT_TRUE(t.open_position && t.closing_position) << c.name;
      EXPECT_EQ(t.exit_reason, "BROKEN_SPREAD_CLOSE") << c.name;
      EXPECT_TRUE(w.journal_rows().empty()) << c.name;
      EXPECT_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
      // Half a second on: nothing is sent, no maker limit either.
      w.tick_at(kEntryA, kLegB, ts0 + 0.5);
      EXPECT_EQ(w.orders().size(), 1u) << c.name;
      // A second on: the market again.
      w.tick_at(kEntryA, kLegB, ts0 + 1.0);
      EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{close_b, close_b})) << c.name;
    }
    EXPECT_EQ(w.journal_rows(), std::vector<std::string>{row}) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(status_of(w, kEntryA, kLegB), "SCANNING") << c.name;
  }
}

// A restart after a data gap leaves 10 samples: a held spread keeps its
// position check, stop loss, time limit and the emergency stop on the
// anchored z-score (which needs only the entry's mean and deviation); the
// reversion exits and entries wait for 50 samples. Rows of such ticks show
// the z-score as 0.
TEST(SupervisionSafety, ProtectionDoesNotWaitForAFullHistory) {
  struct Case {
    const char* name;
    bool hold;
    double held_for;
    bool legs_gone;
    double a, b;
    std::string exit;  // the exit line's reason, "" for none
    std::string row;   // the journal row, "" for none
    std::vector<std::string> before_exit{};  // lines told before the exit line
  };
  const double stop_b = 3300.0;
  const std::string stop = "STOP_LOSS (PnL: " + money(long_pnl(kEntryA, stop_b)) + ")";
  const double emergency_a = test::leg_a_at(-10.5);
  const std::string emergency =
      "EMERGENCY_Z_STOP (anchored_z=-10.50, PnL: " + money(long_pnl(emergency_a, kLegB)) + ")";
  const Case cases[] = {
      {"stop loss", true, 600.0, false, kEntryA, stop_b, stop,
       kPair + "," + stop + ",59730.6100,3300.0000,0.0000," + fixed(long_pnl(kEntryA, stop_b), 6)},
      {"time limit", true, 86400.0, false, kEntryA, kLegB, "TIME_LIMIT_EXCEEDED",
       kPair + ",TIME_LIMIT_EXCEEDED,59730.6100,3000.0000,0.0000," + fixed(long_pnl(kEntryA, kLegB), 6)},
      {"both legs closed by hand: the position check", true, 600.0, true, kEntryA, kLegB, "",
       kPair + ",MANUAL_CLOSE,59730.6100,3000.0000,0.0000," + fixed(long_pnl(kEntryA, kLegB), 6)},
      {"anchored z -10.5: the emergency z stop", true, 600.0, false, emergency_a, kLegB, emergency,
       kPair + ",\"" + emergency + "\"," + fixed(emergency_a, 4) + ",3000.0000,0.0000," +
           fixed(long_pnl(emergency_a, kLegB), 6),
       {"[CRITICAL] Structural break detected. Emergency exit triggered. Trading paused for 4 hours."}},
      {"flat past the entry threshold: no entry", false, 0.0, false, kEntryA, kLegB, "", ""},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(10);
    PairsTrader& t = w.trader();
    ASSERT_EQ(t.ratio_history.size(), 10u) << c.name;
    w.quiet_books();
    if (c.hold) w.hold_spread(1, kEntryA, kLegB, c.held_for);
    if (c.legs_gone) {
      w.fx.set_position("BTCUSDT", 0.0, 0.0);
      w.fx.set_position("ETHUSDT", 0.0, 0.0);
      w.pass(60.0);
    }
    CaptureSink out;
    w.tick(c.a, c.b);
    if (!c.exit.empty()) {
      std::vector<std::string> told = c.before_exit;
      told.push_back("[PAIRS EXIT] " + c.exit + ". Initiating Spread Chase.");
      EXPECT_EQ(trader_lines(out), told) << c.name;
      EXPECT_EQ(w.orders().size(), 2u) << c.name;  // the chase's maker orders
      fill_resting_orders(w);
      w.pass(1.0);
      w.tick(c.a, c.b);
    }
    if (c.row.empty()) {
      EXPECT_TRUE(trader_lines(out).empty()) << c.name;
      EXPECT_TRUE(w.orders().empty()) << c.name;
      EXPECT_TRUE(w.journal_rows().empty()) << c.name;
      EXPECT_EQ(t.open_position, c.hold) << c.name;
      continue;
    }
    EXPECT_EQ(w.journal_rows(), std::vector<std::string>{c.row}) << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
  }
}

// An exchange that keeps refusing the market close of a data gap or of the
// chase's fallback: the close is tried again after 1, 2, 4, 8, 16 and then
// every 30 s (11 attempts in 200 ticks, not 200), its failure told at the
// first attempt and then once a minute; once the exchange answers, the next
// attempt closes the spread.
TEST(SupervisionSafety, RefusedMarketClosesBackOff) {
  struct Case {
    const char* name;
    bool data_gap;  // else the chase's market fallback
    std::string failure_line;
    std::vector<std::string> once;  // lines told at the first attempt only
    std::string action;
    double a;
  };
  const Case cases[] = {
      {"data-gap close", true, "[EMERGENCY] Data-gap close failed (attempt ",
       {"[WARNING] Data gap of 3601s detected. Flushing history.",
        "[EMERGENCY] Closing spread via Market due to data gap."},
       "EMERGENCY_GAP_CLOSE", 60000.0},
      {"chase's market fallback", false, "[PAIRS EXIT] Emergency close failed (network issue). Will retry.",
       {"[PAIRS EXIT] Chase timeout (61s). Forcing Market exit."}, "TIME_LIMIT_EXCEEDED (TAKER_FALLBACK)", kEntryA},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB);
    const double ts0 = c.data_gap ? test::kLastSampleTs + 3601.0 : w.world.clock.wall();
    if (!c.data_gap) {
      t.exit_reason = "TIME_LIMIT_EXCEEDED";
      t.closing_position = true;
      t.close_start_ts = ts0 - 61.0;
    }
    w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .times = -1, .code = -2019,
                    .msg = "Margin is insufficient."});
    CaptureSink out;
    const auto tick_at = [&](int second) {
      w.pass(std::max(0.0, ts0 + second - w.world.clock.wall()));
      w.tick_at(c.a, kLegB, ts0 + second);
    };
    for (int i = 0; i < 200; ++i) tick_at(i);

    const auto market_orders = [&] {
      std::size_t n = 0;
      for (const auto& o : w.orders()) n += o.param("type") == "MARKET";
      return n;
    };
    EXPECT_EQ(market_orders(), 22u) << c.name;  // attempts at 0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181
    const auto lines = unstamped_lines(out);
    EXPECT_EQ(count_prefix(lines, c.failure_line), 4u) << c.name;  // at 0, 61, 121, 181
    for (const auto& line : c.once) EXPECT_EQ(count_prefix(lines, line), 1u) << c.name << ": " << line;
    EXPECT_TRUE(t.open_position) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;

    w.fx.clear_faults();
    for (int i = 200; i < 211; ++i) tick_at(i);
    EXPECT_TRUE(t.open_position) << c.name;  // the next attempt is due at 211
    tick_at(211);
    EXPECT_FALSE(t.open_position) << c.name;
    ASSERT_EQ(w.journal_rows().size(), 1u) << c.name;
    EXPECT_EQ(w.journal_rows()[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << w.journal_rows()[0];
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    if (c.data_gap) {
      EXPECT_TRUE(has_line(unstamped_lines(out), "[EMERGENCY] Data-gap close went through on attempt 12.")) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane
