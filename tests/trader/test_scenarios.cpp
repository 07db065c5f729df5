// Trading scenarios of the real trader and adapters against the fake
// exchange on loopback, in virtual time: entries, exits and their chase,
// supervision of the held spread, orphans and the data-gap close. Each checks
// the log lines, the journal, the entry-state file and the exchange's order
// log.

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::ExchangeWorld;
using test::has_line;
using test::kBtc;
using test::kEth;
using test::kLegB;
using test::sent;
using test::SentOrder;
using test::unstamped_lines;

using test::kEntryA;
using test::kPair;
using test::long_pnl;

using test::fill_resting_orders;
using test::trader_lines;

TEST(TradingScenario, EntryWithPartialFillAndTopUp) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  // Leg A's limit buy crosses a whole ask; leg B's limit sell meets only
  // 0.046 at its price and rests with the rest.
  w.fx.set_book("BTCUSDT", {{59600.0, 1.0}}, {{59700.0, 1.0}});
  w.fx.set_book("ETHUSDT", {{3000.0, 0.046}, {2999.0, 5.0}}, {{3001.0, 5.0}});
  const double start = w.world.clock.steady_seconds();

  CaptureSink out;
  w.tick(kEntryA, kLegB);

  const double fill_b = w.fx.position("ETHUSDT").entry_price;
  EXPECT_EQ(trader_lines(out), (std::vector<std::string>{
                                   "[PAIRS ENTRY] Long Spread | Z=-4.50 | Div=0.45% | Long BTC/USDT:USDT, Short "
                                   "ETH/USDT:USDT",
                                   "[EXEC] Sending Post-Only Limit orders for BTC/USDT:USDT and ETH/USDT:USDT",
                                   "[EXEC] ETH/USDT:USDT partial fill. Taker fallback for 0.060000",
                                   "[EXEC] Real fills: BTC/USDT:USDT=$59700.00 | ETH/USDT:USDT=" + money(fill_b),
                               }));
  // Limit orders at the marks, rounded to the markets, GTC without the
  // post-only flag; the top-up at market for the remainder.
  ASSERT_EQ(w.orders("BTCUSDT").size(), 1u);
  ASSERT_EQ(w.orders("ETHUSDT").size(), 2u);
  EXPECT_EQ(sent(w.orders("BTCUSDT")[0]),
            (SentOrder{"BTCUSDT", "BUY", "LIMIT", "0.002", "59730.6", "GTC", "false", std::nullopt}));
  EXPECT_EQ(sent(w.orders("ETHUSDT")[0]),
            (SentOrder{"ETHUSDT", "SELL", "LIMIT", "0.106", "3000", "GTC", "false", std::nullopt}));
  EXPECT_EQ(sent(w.orders("ETHUSDT")[1]),
            (SentOrder{"ETHUSDT", "SELL", "MARKET", "0.06", std::nullopt, std::nullopt, "false", std::nullopt}));
  // What rested was cancelled on both legs after the 5-s rest.
  EXPECT_EQ(w.requests("DELETE", "/fapi/v1/allOpenOrders").size(), 2u);
  EXPECT_TRUE(w.fx.open_orders().empty());
  EXPECT_GE(w.world.clock.steady_seconds() - start, 6.0);

  EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002);
  EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106);
  EXPECT_TRUE(t.open_position);
  EXPECT_EQ(t.position_direction, 1);
  EXPECT_DOUBLE_EQ(t.entry_mark_a, 59700.0);  // the real fill prices
  EXPECT_NEAR(t.entry_mark_b, fill_b, 1e-6);
  // The journal keeps the signal's prices.
  EXPECT_EQ(w.journal_rows(),
            std::vector<std::string>{kPair + ",ENTRY_LONG_SPREAD,59730.6100,3000.0000,-4.4999,0.000000"});
  const auto saved = nlohmann::ordered_json::parse(test::read_text(PairsTrader::ENTRY_STATE_FILE));
  EXPECT_EQ(saved["entry_mark_a"], 59700.0);
  EXPECT_NEAR(saved["entry_mark_b"].get<double>(), fill_b, 1e-6);
  EXPECT_EQ(saved["position_direction"], 1);
}

TEST(TradingScenario, MakerExitByDynamicZReversion) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  w.hold_spread(1, kEntryA, kLegB);

  CaptureSink out;
  w.tick(60010.0, kLegB);  // anchored z +0.17: at or above the target 0.0
  const std::string reason = "DYNAMIC_Z_REVERSION (anchored_z=0.17, target=0.00, PnL: " +
                             money(long_pnl(60010.0, kLegB)) + ")";
  EXPECT_EQ(trader_lines(out), std::vector<std::string>{"[PAIRS EXIT] " + reason + ". Initiating Spread Chase."});
  EXPECT_TRUE(t.closing_position);
  // The chase's first maker step in the same tick: reduce-only limits at the
  // tick's prices for what each leg holds.
  ASSERT_EQ(w.orders().size(), 2u);
  EXPECT_EQ(sent(w.orders("BTCUSDT").at(0)),
            (SentOrder{"BTCUSDT", "SELL", "LIMIT", "0.002", "60010", "GTC", "true", std::nullopt}));
  EXPECT_EQ(sent(w.orders("ETHUSDT").at(0)),
            (SentOrder{"ETHUSDT", "BUY", "LIMIT", "0.106", "3000", "GTC", "true", std::nullopt}));
  EXPECT_TRUE(w.journal_rows().empty());

  fill_resting_orders(w);
  w.pass(1.0);
  w.tick(60010.0, kLegB);
  EXPECT_TRUE(has_line(unstamped_lines(out), "[PAIRS EXIT] Successfully closed all positions via Maker Limits."));
  EXPECT_EQ(w.orders().size(), 2u);  // nothing more was sent
  const double z = (std::log(60010.0 / kLegB) - std::log(20.0)) / test::kStd;
  EXPECT_EQ(w.journal_rows(), std::vector<std::string>{kPair + ",\"" + reason + "\",60010.0000,3000.0000," +
                                                       fixed(z, 4) + "," + fixed(long_pnl(60010.0, kLegB), 6)});
  EXPECT_FALSE(t.open_position);
  EXPECT_FALSE(t.closing_position);
  EXPECT_EQ(t.position_direction, 0);
  EXPECT_FALSE(ExchangeWorld::entry_state_exists());
}

// The stop loss's maker chase runs 60 s without a fill; the first market
// close has one order refused, which leaves that leg open and the chase
// going (its sibling is placed all the same); the maker stage goes on for
// the open leg until, 1 s later, the market closes what is left.
TEST(TradingScenario, StopLossChaseTimesOutThenTakerFallback) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  w.hold_spread(1, kEntryA, kLegB);
  const double b = 3300.0;  // leg B up 10 %: about -32 USDT
  const std::string reason = "STOP_LOSS (PnL: " + money(long_pnl(kEntryA, b)) + ")";

  CaptureSink out;
  w.tick(kEntryA, b);
  EXPECT_EQ(trader_lines(out), std::vector<std::string>{"[PAIRS EXIT] " + reason + ". Initiating Spread Chase."});
  // The anchored z-score is far beyond the emergency stop too, but the stop
  // loss decided: no cooldown.
  EXPECT_EQ(t.cooldown_until, 0.0);
  EXPECT_EQ(w.orders().size(), 2u);

  // The ticks' own exchange calls move virtual time on a little: the test
  // reads the chase's clock rather than assuming whole seconds.
  const auto elapsed = [&] { return w.world.clock.wall() - t.close_start_ts; };
  w.pass(59.0);
  ASSERT_LE(elapsed(), 60.0);
  w.tick(kEntryA, b);  // still the maker stage
  EXPECT_EQ(w.orders().size(), 4u);
  EXPECT_EQ(w.fx.open_orders().size(), 2u);  // the last tick's, replacing the first

  w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .times = 1, .code = -2019, .msg = "Margin is insufficient."});
  w.pass(61.0 - elapsed());
  CaptureSink fallback;
  const double fallback_ts = w.world.clock.wall();
  const std::string waited = fixed(elapsed(), 0);
  w.tick(kEntryA, b);
  const auto lines = unstamped_lines(fallback);
  EXPECT_TRUE(has_line(lines, "[PAIRS EXIT] Chase timeout (" + waited + "s). Forcing Market exit."))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, "[PAIRS EXIT] Emergency close failed (network issue). Will retry."));
  EXPECT_FALSE(has_line(lines, "[PAIRS EXIT] Successfully closed all positions via Maker Limits."));
  const bool a_open = w.fx.position("BTCUSDT").amount != 0.0;
  const bool b_open = w.fx.position("ETHUSDT").amount != 0.0;
  EXPECT_NE(a_open, b_open) << "exactly one leg keeps its position";
  const std::string open_id = a_open ? "BTCUSDT" : "ETHUSDT";
  const std::string open_symbol = a_open ? kBtc : kEth;
  EXPECT_TRUE(has_line(lines, "[EXEC] Market close order for " + open_symbol + " was not placed; the leg stays open."));
  EXPECT_TRUE(t.open_position);
  EXPECT_TRUE(t.closing_position);
  EXPECT_LT(t.close_start_ts, fallback_ts - 60.0);  // the chase's clock runs on
  EXPECT_TRUE(w.journal_rows().empty());
  EXPECT_TRUE(ExchangeWorld::entry_state_exists());

  // Before the next market attempt is due: the maker stage, for the open
  // leg only. (The failed attempt's confirming read has moved the clock on
  // by a second: the tick is timed half a second after the failure.)
  const auto before = w.orders().size();
  w.tick_at(kEntryA, b, fallback_ts + 0.5);
  ASSERT_EQ(w.orders().size(), before + 1);
  const auto maker = test::last_order(w);
  ASSERT_TRUE(maker);
  EXPECT_EQ(maker->symbol, open_id);
  EXPECT_EQ(maker->type, "LIMIT");

  // 1 s after the failure: the market closes the open leg, without a second
  // timeout line.
  w.pass(std::max(0.0, fallback_ts + 1.0 - w.world.clock.wall()));
  w.tick(kEntryA, b);
  EXPECT_EQ(test::count_prefix(unstamped_lines(fallback), "[PAIRS EXIT] Chase timeout"), 1u);
  ASSERT_GT(w.orders().size(), before + 1);
  const auto last = test::last_order(w);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->symbol, open_id);
  EXPECT_EQ(last->type, "MARKET");
  EXPECT_EQ(last->reduce_only, "true");
  EXPECT_EQ(w.fx.position(open_id).amount, 0.0);
  const double z = (std::log(kEntryA / b) - std::log(20.0)) / test::kStd;
  EXPECT_EQ(w.journal_rows(), std::vector<std::string>{kPair + "," + reason + " (TAKER_FALLBACK),59730.6100,3300.0000," +
                                                       fixed(z, 4) + "," + fixed(long_pnl(kEntryA, b, true), 6)});
  EXPECT_FALSE(t.open_position);
  EXPECT_FALSE(ExchangeWorld::entry_state_exists());
}

TEST(TradingScenario, EmergencyZStopAndItsFourHourCooldown) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  w.hold_spread(1, kEntryA, kLegB);
  const double a = test::leg_a_at(-10.5);  // anchored z -10.5, a loss of about 1 USDT

  CaptureSink out;
  const double ts = w.world.clock.wall();
  w.tick(a, kLegB);
  const std::string reason = "EMERGENCY_Z_STOP (anchored_z=-10.50, PnL: " + money(long_pnl(a, kLegB)) + ")";
  EXPECT_EQ(trader_lines(out),
            (std::vector<std::string>{
                "[CRITICAL] Structural break detected. Emergency exit triggered. Trading paused for 4 hours.",
                "[PAIRS EXIT] " + reason + ". Initiating Spread Chase."}));
  EXPECT_EQ(t.cooldown_until, ts + 14400.0);
  fill_resting_orders(w);
  w.pass(1.0);
  w.tick(a, kLegB);
  ASSERT_EQ(w.journal_rows().size(), 1u);
  EXPECT_EQ(w.journal_rows()[0].rfind(kPair + ",\"" + reason + "\",", 0), 0u) << w.journal_rows()[0];
  EXPECT_FALSE(t.open_position);

  // The z-score still calls for a long spread, but entries wait for the
  // cooldown: not one second before it ends, and at its end they run.
  const double until = t.cooldown_until;
  struct Case {
    double ts_now;
    bool enters;
  };
  for (const Case c : {Case{ts + 2.0, false}, Case{until - 1.0, false}, Case{until, true}}) {
    t.last_sample_ts = c.ts_now - 1.0;  // the history stays current
    CaptureSink tick_out;
    w.tick_at(a, kLegB, c.ts_now);
    const auto entry = test::count_prefix(unstamped_lines(tick_out), "[PAIRS ENTRY] Long Spread | Z=-10.50");
    EXPECT_EQ(entry, c.enters ? 1u : 0u) << "at cooldown end " << c.ts_now - until;
    EXPECT_EQ(t.open_position, c.enters) << "at cooldown end " << c.ts_now - until;
  }
}

TEST(TradingScenario, TimeLimitClosesTheSpread) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  // Held 24 h with the anchored z-score still at -4.5.
  w.hold_spread(1, kEntryA, kLegB, 86400.0);
  CaptureSink out;
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(trader_lines(out), std::vector<std::string>{"[PAIRS EXIT] TIME_LIMIT_EXCEEDED. Initiating Spread Chase."});
  fill_resting_orders(w);
  w.pass(1.0);
  w.tick(kEntryA, kLegB);
  ASSERT_EQ(w.journal_rows().size(), 1u);
  EXPECT_EQ(w.journal_rows()[0].rfind(kPair + ",TIME_LIMIT_EXCEEDED,59730.6100,3000.0000,", 0), 0u);
  EXPECT_FALSE(t.open_position);
}

// Someone closed both legs (the panic close): the position check finds them
// gone, on its second attempt after a clock re-sync and 2 s, and a read 2 s
// later confirms it.
TEST(TradingScenario, ManualCloseFoundByThePositionCheck) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.hold_spread(1, kEntryA, kLegB);
  w.fx.set_position("BTCUSDT", 0.0, 0.0);
  w.fx.set_position("ETHUSDT", 0.0, 0.0);
  w.pass(60.0);  // the check is due
  w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .http_status = 503, .code = -1001, .msg = "Internal error."});
  w.fx.clear_requests();
  const double start = w.world.clock.steady_seconds();

  CaptureSink out;
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(trader_lines(out),
            std::vector<std::string>{
                "[RECONCILE] Positions not found on exchange \u2014 detected MANUAL CLOSE. Resetting to SCANNING."});
  std::vector<std::string> calls;
  for (const auto& r : w.fx.requests()) calls.push_back(r.method + " " + r.path);
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /fapi/v3/positionRisk", "GET /fapi/v1/time",
                                             "GET /fapi/v3/positionRisk", "GET /fapi/v3/positionRisk",
                                             "GET /fapi/v3/positionRisk", "GET /fapi/v3/positionRisk"}));
  EXPECT_GE(w.world.clock.steady_seconds() - start, 4.0);
  const double z = (std::log(kEntryA / kLegB) - std::log(20.0)) / test::kStd;
  EXPECT_EQ(w.journal_rows(), std::vector<std::string>{kPair + ",MANUAL_CLOSE,59730.6100,3000.0000," + fixed(z, 4) +
                                                       "," + fixed(long_pnl(kEntryA, kLegB), 6)});
  EXPECT_FALSE(t.open_position);
  EXPECT_FALSE(ExchangeWorld::entry_state_exists());
  EXPECT_EQ(t._reconcile_fail_count, 0);
}

// Checks whose both attempts fail report the first three failures in a row
// and then every tenth, by the error's kind; the spread stays held. A check
// that answers starts the count again.
TEST(TradingScenario, FailedPositionChecksAreThrottled) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.hold_spread(1, kEntryA, kLegB);
  w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = -1, .http_status = 503, .code = -1001,
                  .msg = "Internal error."});
  CaptureSink out;
  for (int i = 0; i < 12; ++i) {
    w.pass(60.0);
    w.tick(kEntryA, kLegB);
  }
  const auto failures = [&] {
    std::vector<std::string> l;
    for (const auto& line : unstamped_lines(out))
      if (line.rfind("[RECONCILE] Position check failed", 0) == 0) l.push_back(line);
    return l;
  };
  EXPECT_EQ(failures(), (std::vector<std::string>{
                            "[RECONCILE] Position check failed (attempt 1): ExchangeNotAvailable",
                            "[RECONCILE] Position check failed (attempt 2): ExchangeNotAvailable",
                            "[RECONCILE] Position check failed (attempt 3): ExchangeNotAvailable",
                            "[RECONCILE] Position check failed (attempt 10): ExchangeNotAvailable",
                        }));
  EXPECT_TRUE(t.open_position);
  EXPECT_EQ(t._reconcile_fail_count, 12);

  w.fx.clear_faults();
  w.pass(60.0);
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(t._reconcile_fail_count, 0);
  w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = 2, .http_status = 503, .code = -1001,
                  .msg = "Internal error."});
  w.pass(60.0);
  w.tick(kEntryA, kLegB);
  ASSERT_EQ(failures().size(), 5u);
  EXPECT_EQ(failures().back(), "[RECONCILE] Position check failed (attempt 1): ExchangeNotAvailable");
  EXPECT_TRUE(t.open_position);
}

TEST(TradingScenario, OrphanLiquidatedWhileFlat) {
  ExchangeWorld w;
  w.trader();
  w.fx.set_position("ETHUSDT", -0.001, 3000.0);
  CaptureSink out;
  w.tick(60000.0, kLegB);  // z about 0: no entry
  EXPECT_EQ(trader_lines(out),
            (std::vector<std::string>{
                "[CRITICAL] Orphan Position Detected! BTC: 0.0, ETH: -0.001",
                "[CRITICAL] Initiating emergency auto-liquidation to prevent unmanaged exposure."}));
  ASSERT_EQ(w.orders().size(), 1u);
  EXPECT_EQ(sent(w.orders()[0]),
            (SentOrder{"ETHUSDT", "BUY", "MARKET", "0.001", std::nullopt, std::nullopt, "true", std::nullopt}));
  EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0);

  // The next check comes 60 s later, not before.
  const auto reads = w.requests("GET", "/fapi/v3/positionRisk").size();
  w.pass(59.0);
  w.tick(60000.0, kLegB);
  EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), reads);
  w.pass(1.0);
  w.tick(60000.0, kLegB);
  EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), reads + 2);
}

// A gap of more than an hour in the samples closes the spread at market; a
// refused close order keeps it open and the next tick tries again.
TEST(TradingScenario, DataGapClosesTheSpread) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  w.hold_spread(1, kEntryA, kLegB);
  w.pass(test::kLastSampleTs + 3601.0 - w.world.clock.wall());
  w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .times = 1, .code = -2019, .msg = "Margin is insufficient."});

  CaptureSink out;
  w.tick(60000.0, kLegB);
  auto lines = trader_lines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARNING] Data gap of 3601s detected. Flushing history.");
  EXPECT_EQ(lines[1], "[EMERGENCY] Closing spread via Market due to data gap.");
  EXPECT_TRUE(t.open_position);
  EXPECT_TRUE(w.journal_rows().empty());
  EXPECT_TRUE(ExchangeWorld::entry_state_exists());

  w.pass(1.0);
  w.tick(60000.0, kLegB);
  EXPECT_TRUE(has_line(unstamped_lines(out), "[EMERGENCY] Data-gap close went through on attempt 2."));
  EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0);
  EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0);
  for (const auto& o : w.orders()) {
    EXPECT_EQ(o.param("type"), "MARKET");
    EXPECT_EQ(o.param("reduceOnly"), "true");
  }
  EXPECT_EQ(w.journal_rows(), std::vector<std::string>{kPair + ",EMERGENCY_GAP_CLOSE,60000.0000,3000.0000,0.0000," +
                                                       fixed(long_pnl(60000.0, kLegB), 6)});
  EXPECT_FALSE(t.open_position);
  EXPECT_FALSE(ExchangeWorld::entry_state_exists());
  EXPECT_EQ(t.ratio_history.size(), 1u);  // a fresh history
}

}  // namespace
}  // namespace orvane
