// The trader believes only what a read of the exchange shows: an order sent,
// or accepted, is not a position. The real trader and adapters against the
// fake exchange, in virtual time, where the exchange accepts an order that
// executes nothing, fills part of one, or liquidates part of a leg. Each
// checks what was sent, the positions after, the journal, the entry-state
// file and the status.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using namespace test;

// Market orders that the exchange accepts and expires unexecuted (no
// liquidity, price protection): the next `times` of them.
fake::Fault market_orders_expire(int times) {
  return {.method = "POST", .path = "/fapi/v1/order", .params = {{"type", "MARKET"}}, .times = times, .expire = true};
}

// A standard input at its end: the shutdown question counts it as "y".
class ClosedInput {
 public:
  ClosedInput() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    ::close(fds_[1]);
  }
  ~ClosedInput() { ::close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// A long spread held on quiet books (leg A 0.002, leg B -0.106, kept
// without quantities), and a shutdown question that answers "y".
struct HeldSpread {
  explicit HeldSpread(double held_for = 600.0) : t((w.input_fd = input.fd(), w.trader())) {
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, held_for);
  }
  // No spread after all: flat legs and no state file, ready for an entry.
  void flat_for_an_entry() {
    t.open_position = false;
    t.position_direction = 0;
    t._clear_entry_state();
    w.fx.set_position("BTCUSDT", 0.0, 0.0);
    w.fx.set_position("ETHUSDT", 0.0, 0.0);
  }
  // The close of `path` set up on it, the last snapshot at the entry's
  // prices: the time of the tick that closes.
  double start(ClosePath path) {
    const double ts = start_close(w, path);
    t.state = {kEntryA, kLegB};
    return ts;
  }
  ClosedInput input;
  ExchangeWorld w;
  PairsTrader& t;
};

std::string status_of(ExchangeWorld& w) {
  return w.trader()._build_status(kEntryA, kLegB, w.world.clock.wall()).status;
}

// A market close the exchange accepts but does not execute is no close:
// nothing is journaled, the state file stays and the spread stays held
// until a read shows both legs flat. The data-gap close and the chase's
// market fallback try again after the back-off's 1 s; the shutdown tries
// again after 1, 2 and 4 s and, when the legs never read flat, keeps the
// state file and says so.
TEST(ExchangeTruth, AnAcceptedCloseThatExecutesNothingIsNoClose) {
  using Path = ClosePath;
  struct Case {
    const char* name;
    Path path;
    int expiring;                  // market orders that expire
    std::vector<std::string> told;  // lines, by their start
    std::string action;            // the journal row's, "" for none
  };
  const std::string not_confirmed =
      "[EXEC] Close not confirmed: BTC/USDT:USDT still holds 0.002 and ETH/USDT:USDT still holds -0.106 after the "
      "market close.";
  const Case cases[] = {
      {"data-gap close", Path::DataGap, 2,
       {not_confirmed, "[EMERGENCY] Data-gap close failed (attempt 1); next attempt in 1s."}, "EMERGENCY_GAP_CLOSE"},
      {"chase's market fallback", Path::ChaseFallback, 2,
       {not_confirmed, "[PAIRS EXIT] Emergency close failed (network issue). Will retry."},
       "TIME_LIMIT_EXCEEDED (TAKER_FALLBACK)"},
      {"shutdown, closed at its second attempt", Path::Shutdown, 2,
       {not_confirmed, "[SHUTDOWN] Closed spread positions. Estimated PnL: $"}, "SHUTDOWN_CLOSE"},
      {"shutdown, never executed", Path::Shutdown, -1,
       {not_confirmed, "[SHUTDOWN] Close FAILED \u2014 positions may still be open on the exchange. Entry state kept; "
                       "the next start re-adopts the spread."},
       ""},
  };
  for (const auto& c : cases) {
    HeldSpread held;
    ExchangeWorld& w = held.w;
    PairsTrader& t = held.t;
    const double ts0 = held.start(c.path);
    w.fx.add_fault(market_orders_expire(c.expiring));

    CaptureSink out;
    run_close(w, c.path, ts0);
    if (c.path != Path::Shutdown) {
      // Not journaled, not flat: the legs still hold everything.
      EXPECT_TRUE(w.journal_rows().empty()) << c.name;
      EXPECT_TRUE(ExchangeWorld::entry_state_exists()) << c.name;
      EXPECT_TRUE(t.open_position) << c.name;
      EXPECT_EQ(status_of(w), "IN SPREAD") << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
      w.pass(std::max(0.0, ts0 + 1.0 - w.world.clock.wall()));
      w.tick_at(kEntryA, kLegB, ts0 + 1.0);
    }
    // Told once, however often tried (the shutdown's question leaves its
    // prompt on the line before).
    const auto lines = unstamped_lines(out);
    for (const auto& told : c.told) {
      const auto n = std::count_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(told) != std::string::npos; });
      EXPECT_EQ(n, 1) << c.name << ": " << told << "\n" << ::testing::PrintToString(lines);
    }
    // Two market orders a try: the one that expired, the one that closed
    // (the shutdown that never closes tries four times).
    std::size_t market = 0;
    for (const auto& o : w.orders()) market += o.param("type") == "MARKET";
    EXPECT_EQ(market, c.expiring < 0 ? 8u : 4u) << c.name;
    const auto rows = w.journal_rows();
    if (c.action.empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
      EXPECT_TRUE(ExchangeWorld::entry_state_exists()) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << rows[0];
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    if (c.path != Path::Shutdown) {
      EXPECT_FALSE(t.open_position) << c.name;
      EXPECT_EQ(status_of(w), "SCANNING") << c.name;
    }
  }
}

// The chase's reduce-only limits rest when a data gap or the shutdown closes
// the spread at market: once the close reads flat, both legs' orders are
// cancelled, so that none outlives the spread and trades into the next one.
TEST(ExchangeTruth, NothingRestsAfterAClose) {
  struct Case {
    const char* name;
    bool data_gap;  // else the shutdown
    std::string action;
  };
  const Case cases[] = {{"data-gap close", true, "EMERGENCY_GAP_CLOSE"}, {"shutdown close", false, "SHUTDOWN_CLOSE"}};
  for (const auto& c : cases) {
    HeldSpread held(86400.0);  // the time limit: the chase starts
    ExchangeWorld& w = held.w;
    PairsTrader& t = held.t;
    w.tick(kEntryA, kLegB);
    ASSERT_TRUE(t.closing_position) << c.name;
    ASSERT_EQ(w.fx.open_orders().size(), 2u) << c.name;  // the chase's maker limits

    CaptureSink out;
    if (c.data_gap) {
      w.pass(test::kLastSampleTs + 3601.0 - w.world.clock.wall());
      w.tick(kEntryA, kLegB);
    } else {
      t.state = {kEntryA, kLegB};
      w.run(t._shutdown());
    }
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    const auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << rows[0];
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_TRUE(t._stale_order_legs.empty()) << c.name;
  }
}

// With fewer than 50 samples (a restart with little history, a data-gap
// close just done) and no spread held, the 60-s checks run all the same:
// a leftover leg is closed at once and an order whose cancel was not
// confirmed is cancelled, not left for the four hours the history takes.
// Entries still wait for the history.
TEST(ExchangeTruth, TheChecksDoNotWaitForAFullHistory) {
  struct Case {
    const char* name;
    bool leftover_leg;  // else an order left resting on leg B
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a leftover short on leg B", true,
       {"[CRITICAL] Orphan Position Detected! BTC: 0.0, ETH: -0.106",
        "[CRITICAL] Initiating emergency auto-liquidation to prevent unmanaged exposure."}},
      {"an order left resting on leg B", false, {"[RECONCILE] The orders left on ETH/USDT:USDT are cancelled."}},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(10);
    PairsTrader& t = w.trader();
    ASSERT_EQ(t.ratio_history.size(), 10u) << c.name;
    w.quiet_books();
    if (c.leftover_leg) {
      w.fx.set_position("ETHUSDT", -0.106, 3000.0);
    } else {
      w.rest_order(test::kEth, "sell", 0.106, 3500.0);  // a trader's that ended mid-entry
      t._stale_order_legs.insert(test::kEth);
      w.fx.clear_requests();
    }
    CaptureSink out;
    w.tick(kEntryA, kLegB);  // z -4.5: an entry, had the history 50 samples
    EXPECT_EQ(trader_lines(out), c.told) << c.name;
    const auto orders = w.orders();
    if (c.leftover_leg) {
      ASSERT_EQ(orders.size(), 1u) << c.name;
      EXPECT_EQ(sent(orders[0]),
                (SentOrder{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt, std::nullopt, "true", std::nullopt}))
          << c.name;
    } else {
      EXPECT_TRUE(orders.empty()) << c.name;
    }
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_TRUE(t._stale_order_legs.empty()) << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;
    EXPECT_EQ(status_of(w), "SCANNING") << c.name;
  }
}

const SentOrder kLimitBuyA{"BTCUSDT", "BUY", "LIMIT", "0.002", "59730.6", "GTC", "false", std::nullopt};
const SentOrder kLimitSellB{"ETHUSDT", "SELL", "LIMIT", "0.106", "3000", "GTC", "false", std::nullopt};

SentOrder market(const char* id, const char* side, const char* qty, bool reduce_only) {
  return {id, side, "MARKET", qty, std::nullopt, std::nullopt, reduce_only ? "true" : "false", std::nullopt};
}

std::vector<SentOrder> sent_orders(const ExchangeWorld& w) {
  std::vector<SentOrder> out;
  for (const auto& o : w.orders()) out.push_back(sent(o));
  return out;
}

// Leg A's limit buy of 0.002 at 59730.6 meets `btc` at 59700 (the rest
// rests); leg B's limit sell of 0.106 at 3000 meets `eth` at 3000.
void entry_books(ExchangeWorld& w, double btc, double eth) {
  const auto levels = [](fake::Level at, fake::Level beyond) {
    return at.qty > 0.0 ? std::vector<fake::Level>{at, beyond} : std::vector<fake::Level>{beyond};
  };
  w.fx.set_book("BTCUSDT", {{59600.0, 1.0}}, levels({59700.0, btc}, {59800.0, 1.0}));
  w.fx.set_book("ETHUSDT", levels({3000.0, eth}, {2900.0, 5.0}), {{3001.0, 1.0}});
}

// Leg B's market top-up refused once.
const fake::Fault eth_top_up_refused{.method = "POST", .path = "/fapi/v1/order",
                                     .params = {{"symbol", "ETHUSDT"}, {"type", "MARKET"}}, .code = -2019,
                                     .msg = "Margin is insufficient."};

// What a long entry at kEntryA / kLegB left behind.
struct EntryOutcome {
  std::vector<std::string> told;  // lines among the trader's, each once, by their start
  std::vector<SentOrder> orders;
  double held_a, held_b;  // on the exchange afterwards
  bool journaled;         // an ENTRY row, the state file with the quantities held
};
void expect_entry_outcome(const char* name, ExchangeWorld& w, const std::vector<std::string>& lines,
                          const EntryOutcome& e) {
  for (const auto& told : e.told)
    EXPECT_EQ(count_prefix(lines, told), 1u) << name << ": " << told << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(sent_orders(w), e.orders) << name;
  EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, e.held_a) << name;
  EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, e.held_b) << name;
  EXPECT_TRUE(w.fx.open_orders().empty()) << name;
  EXPECT_EQ(w.trader().open_position, e.journaled) << name;
  EXPECT_EQ(status_of(w), e.journaled ? "IN SPREAD" : "SCANNING") << name;
  EXPECT_EQ(ExchangeWorld::entry_state_exists(), e.journaled) << name;
  const auto rows = w.journal_rows();
  if (!e.journaled) {
    EXPECT_TRUE(rows.empty()) << name;
    return;
  }
  ASSERT_EQ(rows.size(), 1u) << name;
  EXPECT_EQ(rows[0].rfind(kPair + ",ENTRY_LONG_SPREAD,59730.6100,3000.0000,", 0), 0u) << name << ": " << rows[0];
  // The state file keeps what the legs hold, confirmed: nothing pending.
  const auto saved = nlohmann::ordered_json::parse(test::read_text(PairsTrader::ENTRY_STATE_FILE));
  EXPECT_DOUBLE_EQ(saved.value("qty_a", 0.0), e.held_a) << name;
  EXPECT_DOUBLE_EQ(saved.value("qty_b", 0.0), e.held_b) << name;
  EXPECT_FALSE(saved.contains("entry_pending")) << name;
}

// A leg that holds only part of its quantity after the rest and cannot be
// topped up (under the exchange's minimum, or the top-up refused) is not
// dust: the other leg is brought to the same hedge with a reduce-only order,
// or, where the markets' steps allow no hedge, both legs are unwound. The
// fills are confirmed by a read before anything is kept: a read that fails
// is tried again on the back-off, and an entry whose fills stay unreadable
// is unwound. A spread is journaled only at one hedge, with the quantities
// the legs hold in its state file.
TEST(ExchangeTruth, AShortLegIsNeverTakenForASpread) {
  // The plan's read and the read after the rest pass (4 requests); then
  // reads fail: a failed read stops at leg A.
  const auto fills_unreadable = [](int reads) {
    return fake::Fault{.method = "GET", .path = "/fapi/v3/positionRisk", .times = reads, .skip = 4,
                       .http_status = 503, .code = -1001, .msg = "Internal error."};
  };
  struct Case {
    const char* name;
    double btc, eth;  // what leg A and leg B meet at once
    std::vector<fake::Fault> faults;
    std::vector<std::string> told;  // lines among the trader's
    std::vector<SentOrder> orders;
    double held_a, held_b;  // on the exchange afterwards
    bool journaled;
  };
  const SentOrder close_a = market("BTCUSDT", "SELL", "0.002", true);
  const Case cases[] = {
      {"BTC fills 0.001 of 0.002, 60 USDT under its 100-USDT minimum: ETH brought to the same half", 0.001, 1.0,
       {},
       {"[EXEC] BTC/USDT:USDT short by 0.001000 (59.73 USD), below the exchange minimum: no top-up.",
        "[EXEC] BTC/USDT:USDT holds 0.001 of 0.002, ETH/USDT:USDT holds -0.106 of -0.106: a reduce-only buy 0.053 "
        "of ETH/USDT:USDT brings them to one hedge."},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "BUY", "0.053", true)}, 0.001, -0.053, true},
      {"ETH fills 0.053 of 0.106, its top-up refused: BTC brought to the same half", 1.0, 0.053,
       {eth_top_up_refused},
       {"[EXEC] ETH/USDT:USDT partial fill. Taker fallback for 0.053000",
        "[EXEC] BTC/USDT:USDT holds 0.002 of 0.002, ETH/USDT:USDT holds -0.053 of -0.106: a reduce-only sell 0.001 "
        "of BTC/USDT:USDT brings them to one hedge."},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "SELL", "0.053", false), market("BTCUSDT", "SELL", "0.001", true)},
       0.001, -0.053, true},
      {"ETH fills 0.03 of 0.106, its top-up refused: no hedge BTC's step allows, both unwound", 1.0, 0.03,
       {eth_top_up_refused},
       {"[EXEC] BTC/USDT:USDT holds 0.002 of 0.002, ETH/USDT:USDT holds -0.03 of -0.106: not one hedge, and the "
        "markets' steps allow none.",
        "[ERROR] Entry execution aborted: the legs could not be brought to one hedge, both legs unwound. Reverting "
        "state."},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "SELL", "0.076", false), close_a,
        market("ETHUSDT", "BUY", "0.03", true)},
       0.0, 0.0, false},
      {"ETH misses 0.006 of 0.106, 18 USDT under its minimum: more than dust, both unwound", 1.0, 0.1, {},
       {"[EXEC] ETH/USDT:USDT short by 0.006000 (18.00 USD), below the exchange minimum: no top-up."},
       {kLimitBuyA, kLimitSellB, close_a, market("ETHUSDT", "BUY", "0.1", true)}, 0.0, 0.0, false},
      {"ETH fills half, the fills unreadable twice: journaled once a read confirms them", 1.0, 0.053,
       {eth_top_up_refused, fills_unreadable(2)}, {},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "SELL", "0.053", false), market("BTCUSDT", "SELL", "0.001", true)},
       0.001, -0.053, true},
      {"ETH fills half, the fills never readable: not journaled, unwound", 1.0, 0.053,
       {eth_top_up_refused, fills_unreadable(-1)},
       {"[EXEC] The fills could not be read: ",
        "[EXEC] What filled could not be closed now; the orphan check closes it within 60 s.",
        "[ERROR] Entry execution aborted: the fills could not be read, both legs unwound. Reverting state."},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "SELL", "0.053", false)}, 0.002, -0.053, false},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    entry_books(w, c.btc, c.eth);
    for (const auto& f : c.faults) w.fx.add_fault(f);
    t._last_position_check_ts = w.world.clock.wall();  // no orphan check in this tick
    CaptureSink out;
    w.tick(kEntryA, kLegB);
    expect_entry_outcome(c.name, w, trader_lines(out), {c.told, c.orders, c.held_a, c.held_b, c.journaled});
  }
}

// The position endpoint can trail a fill by a moment (here by a number of
// reads). What the entry's own orders executed (the order query, which does
// not trail) sizes the top-up; a read that does not show it is read again
// before anything is sent, after the rebalance too. Neither leg is doubled,
// and a good spread is neither unwound nor taken for legs off their hedge.
TEST(ExchangeTruth, APositionReadThatTrailsTheFillsDecidesNothing) {
  struct Case {
    const char* name;
    double btc, eth;  // what leg A and leg B meet at once
    std::vector<fake::Fault> faults;
    const char* trailing;  // the market whose reads trail its fills
    int reads;             // by this many reads
    std::vector<std::string> told;
    std::vector<SentOrder> orders;
    double held_a, held_b;  // on the exchange afterwards
  };
  const Case cases[] = {
      {"both legs fill, ETH's reads trail by one read: nothing topped up", 1.0, 1.0, {}, "ETHUSDT", 1, {},
       {kLimitBuyA, kLimitSellB}, 0.002, -0.106},
      {"both legs fill, ETH's reads trail by four reads: nothing topped up, nothing unwound", 1.0, 1.0, {},
       "ETHUSDT", 4, {}, {kLimitBuyA, kLimitSellB}, 0.002, -0.106},
      {"BTC rests unfilled while ETH's reads trail: BTC alone topped up", 0.0, 1.0, {}, "ETHUSDT", 2,
       {"[EXEC] BTC/USDT:USDT partial fill. Taker fallback for 0.002000"},
       {kLimitBuyA, kLimitSellB, market("BTCUSDT", "BUY", "0.002", false)}, 0.002, -0.106},
      {"BTC rests unfilled, its top-up accepted but half executed, ETH's reads trail: ETH brought to that half",
       0.0, 1.0,
       {{.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "BTCUSDT"}, {"type", "MARKET"}},
         .expire = true, .executes = 0.001}},
       "ETHUSDT", 2,
       {"[EXEC] BTC/USDT:USDT holds 0.001 of 0.002, ETH/USDT:USDT holds -0.106 of -0.106: a reduce-only buy 0.053 "
        "of ETH/USDT:USDT brings them to one hedge."},
       {kLimitBuyA, kLimitSellB, market("BTCUSDT", "BUY", "0.002", false), market("ETHUSDT", "BUY", "0.053", true)},
       0.001, -0.053},
      {"ETH fills half, its top-up refused, BTC's reads trail the rebalance: one hedge kept", 1.0, 0.053,
       {eth_top_up_refused}, "BTCUSDT", 2,
       {"[EXEC] BTC/USDT:USDT holds 0.002 of 0.002, ETH/USDT:USDT holds -0.053 of -0.106: a reduce-only sell 0.001 "
        "of BTC/USDT:USDT brings them to one hedge."},
       {kLimitBuyA, kLimitSellB, market("ETHUSDT", "SELL", "0.053", false), market("BTCUSDT", "SELL", "0.001", true)},
       0.001, -0.053},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    entry_books(w, c.btc, c.eth);
    for (const auto& f : c.faults) w.fx.add_fault(f);
    w.fx.set_position_lag(c.trailing, c.reads);
    t._last_position_check_ts = w.world.clock.wall();  // no orphan check in this tick
    CaptureSink out;
    w.tick(kEntryA, kLegB);
    const auto lines = trader_lines(out);
    expect_entry_outcome(c.name, w, lines, {c.told, c.orders, c.held_a, c.held_b, true});
    EXPECT_EQ(count_prefix(lines, "[EXEC] Entry abandoned"), 0u) << c.name;
    EXPECT_EQ(t.held_legs.qty, (LegQuantities{c.held_a, c.held_b})) << c.name;
  }
}

// A close's confirming read waits a moment (1 s) for the exchange to carry
// out the market orders: with reads that trail every fill by half a second,
// the legs read flat then, and the close is journaled at its first attempt,
// without a line that it was not confirmed.
TEST(ExchangeTruth, AClosesConfirmingReadWaitsForTheFills) {
  for (const auto& c : kMarketCloses) {
    HeldSpread held;
    ExchangeWorld& w = held.w;
    const double ts = held.start(c.path);
    w.fx.set_position_lag("BTCUSDT", 0, 0.5);
    w.fx.set_position_lag("ETHUSDT", 0, 0.5);
    CaptureSink out;
    run_close(w, c.path, ts);
    EXPECT_EQ(sent_orders(w), (std::vector<SentOrder>{market("BTCUSDT", "SELL", "0.002", true),
                                                      market("ETHUSDT", "BUY", "0.106", true)}))
        << c.name;
    const auto lines = unstamped_lines(out);
    EXPECT_EQ(count_prefix(lines, "[EXEC] Close not confirmed"), 0u) << c.name << ": " << ::testing::PrintToString(lines);
    const auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << rows[0];
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
  }
}

// A market whose minimum quantity lies above its step (set through the
// fake's min_qty): a leg's remainder under that minimum cannot be topped up,
// however much it is worth. At 320 USDT a leg (0.005 BTC, 0.213 ETH) the
// other leg is brought to the same hedge with a reduce-only order, or, where
// the steps allow no hedge, both legs are unwound; no ENTRY row is written
// for a spread off its hedge.
TEST(ExchangeTruth, ARemainderUnderTheMinimumQuantityIsNotToppedUp) {
  struct Case {
    const char* name;
    const char* market;  // whose minimum quantity is raised
    const char* min_qty;
    double btc, eth;  // what leg A and leg B meet at once
    std::vector<std::string> told;
    std::vector<SentOrder> orders;
    double held_a, held_b;  // on the exchange afterwards
    bool journaled;
  };
  const SentOrder limit_a{"BTCUSDT", "BUY", "LIMIT", "0.005", "59730.6", "GTC", "false", std::nullopt};
  const SentOrder limit_b{"ETHUSDT", "SELL", "LIMIT", "0.213", "3000", "GTC", "false", std::nullopt};
  const Case cases[] = {
      {"BTC fills 0.003 of 0.005, 0.002 (119 USDT) under its minimum of 0.003: ETH brought to the same share",
       "BTCUSDT", "0.003", 0.003, 1.0,
       {"[EXEC] BTC/USDT:USDT short by 0.002000 (119.46 USD), below the exchange minimum: no top-up.",
        "[EXEC] BTC/USDT:USDT holds 0.003 of 0.005, ETH/USDT:USDT holds -0.213 of -0.213: a reduce-only buy 0.085 "
        "of ETH/USDT:USDT brings them to one hedge."},
       {limit_a, limit_b, market("ETHUSDT", "BUY", "0.085", true)}, 0.003, -0.128, true},
      {"ETH fills 0.16 of 0.213, 0.053 (159 USDT) under its minimum of 0.15: no hedge BTC's step allows, both unwound",
       "ETHUSDT", "0.15", 1.0, 0.16,
       {"[EXEC] ETH/USDT:USDT short by 0.053000 (159.00 USD), below the exchange minimum: no top-up.",
        "[EXEC] BTC/USDT:USDT holds 0.005 of 0.005, ETH/USDT:USDT holds -0.16 of -0.213: not one hedge, and the "
        "markets' steps allow none.",
        "[ERROR] Entry execution aborted: the legs could not be brought to one hedge, both legs unwound. Reverting "
        "state."},
       {limit_a, limit_b, market("BTCUSDT", "SELL", "0.005", true), market("ETHUSDT", "BUY", "0.16", true)}, 0.0, 0.0,
       false},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    // Before the adapters load the markets.
    w.fx.set_min_qty(c.market, c.min_qty);
    PairsTrader& t = w.trader(exchange_cfg({kBtc, kEth}, {{"notional_per_leg", 320.0}, {"z_entry_threshold", 4.0}}));
    const std::string& leg = c.market == std::string("BTCUSDT") ? kBtc : kEth;
    ASSERT_EQ(t.exchange_manager.get_adapter(leg).min_order_qty(), std::stod(c.min_qty)) << c.name;
    entry_books(w, c.btc, c.eth);
    t._last_position_check_ts = w.world.clock.wall();  // no orphan check in this tick
    CaptureSink out;
    w.tick(kEntryA, kLegB);
    const auto lines = trader_lines(out);
    EXPECT_EQ(count_prefix(lines, "[EXEC] ETH/USDT:USDT partial fill."), 0u) << c.name;
    EXPECT_EQ(count_prefix(lines, "[EXEC] BTC/USDT:USDT partial fill."), 0u) << c.name;
    expect_entry_outcome(c.name, w, lines, {c.told, c.orders, c.held_a, c.held_b, c.journaled});
  }
}

// The estimate and the stop loss value what the legs hold, not what the
// notional would buy: 160 USDT at 59,730 is 0.00268 BTC, but the market's
// step leaves 0.002. Both legs up 13 % (the ratio, and so the z-scores,
// unchanged) lose 26 USDT on the legs held (0.002 BTC, 0.106 ETH) but only
// 21 on the notionals: the stop loss of -24 fires. A trader started from
// the state file values the spread the same.
TEST(ExchangeTruth, TheEstimateValuesWhatIsHeld) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  entry_books(w, 1.0, 1.0);
  t._last_position_check_ts = w.world.clock.wall();
  w.tick(kEntryA, kLegB);
  ASSERT_TRUE(t.open_position);
  ASSERT_TRUE(t.held_legs.confirmed());
  EXPECT_EQ(*t.held_legs.qty, (LegQuantities{0.002, -0.106}));
  w.quiet_books();

  const double a = kEntryA * 1.13, b = kLegB * 1.13;
  const double ea = t.entry_mark_a, eb = t.entry_mark_b;
  const double held = 0.002 * (a - ea) - 0.106 * (b - eb) - (0.002 * ea + 0.106 * eb) * 0.0004;
  const double notional = (160.0 / ea) * (a - ea) - (320.0 / eb) * (b - eb) - 480.0 * 0.0004;
  ASSERT_LT(held, t.STOP_LOSS_USD);
  ASSERT_GT(notional, t.STOP_LOSS_USD);
  EXPECT_NEAR(t._build_status(a, b, w.world.clock.wall()).estimated_pnl, held, 1e-9);
  // The state file holds the quantities: loaded again (as a restart loads
  // it), the spread is valued the same.
  t.held_legs.clear();
  ASSERT_TRUE(t._load_entry_state());
  EXPECT_NEAR(t._build_status(a, b, w.world.clock.wall()).estimated_pnl, held, 1e-9);

  CaptureSink out;
  w.pass(1.0);
  w.tick(a, b);
  EXPECT_EQ(trader_lines(out), std::vector<std::string>{"[PAIRS EXIT] STOP_LOSS (PnL: " + money(held) +
                                                        "). Initiating Spread Chase."});
  EXPECT_TRUE(t.closing_position);
}

// While a spread is held, the 60-s position check compares both legs with
// the quantities kept, on two reads 2 s apart: a leg off them by more than
// dust (part of it liquidated) brings the other to the same hedge with a
// reduce-only order, or the spread is closed where the markets' steps allow
// no hedge; legs that moved together are kept as they are; dust changes
// nothing.
TEST(ExchangeTruth, ALegChangedOnTheExchangeIsSeen) {
  struct Case {
    const char* name;
    double btc, eth;  // what the legs hold when the check reads them
    std::vector<std::string> told;
    std::vector<SentOrder> orders;
    double held_a, held_b;  // on the exchange afterwards
    std::string row;        // the journal's action, "" for none
  };
  const std::string kept_line = "[RECONCILE] BTC/USDT:USDT holds 0.001 and ETH/USDT:USDT holds -0.053: both legs "
                                "moved together, kept as the spread's quantities.";
  const Case cases[] = {
      {"ETH liquidated to 0.053: BTC brought to the same half", 0.002, -0.053,
       {"[RECONCILE] BTC/USDT:USDT holds 0.002 of 0.002, ETH/USDT:USDT holds -0.053 of -0.106: a reduce-only sell "
        "0.001 of BTC/USDT:USDT brings them to one hedge."},
       {market("BTCUSDT", "SELL", "0.001", true)}, 0.001, -0.053, ""},
      {"ETH liquidated to 0.03: no hedge BTC's step allows, the spread closed", 0.002, -0.03,
       {"[RECONCILE] BTC/USDT:USDT holds 0.002 of 0.002, ETH/USDT:USDT holds -0.03 of -0.106: not one hedge, and the "
        "markets' steps allow none.",
        "[RECONCILE] The legs are not at one hedge. Closing the spread."},
       {market("BTCUSDT", "SELL", "0.002", true), market("ETHUSDT", "BUY", "0.03", true)}, 0.0, 0.0,
       "BROKEN_SPREAD_CLOSE"},
      {"both legs halved by hand: kept", 0.001, -0.053, {kept_line}, {}, 0.001, -0.053, ""},
      {"ETH 0.002 short of its quantity: dust", 0.002, -0.104, {}, {}, 0.002, -0.104, ""},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, 600.0, -4.5, true);
    if (c.eth != -0.106) w.fx.liquidate("ETHUSDT", c.eth);
    if (c.btc != 0.002) w.fx.liquidate("BTCUSDT", c.btc);
    w.pass(60.0);
    w.fx.clear_requests();
    const double start = w.world.clock.steady_seconds();

    CaptureSink out;
    w.tick(kEntryA, kLegB);  // anchored z -4.5: no exit
    EXPECT_EQ(trader_lines(out), c.told) << c.name;
    EXPECT_EQ(sent_orders(w), c.orders) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, c.held_a) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, c.held_b) << c.name;
    if (!c.told.empty()) {
      EXPECT_GE(w.world.clock.steady_seconds() - start, 2.0) << c.name;  // the second read
    }
    const auto rows = w.journal_rows();
    if (!c.row.empty()) {
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_EQ(rows[0].rfind(kPair + "," + c.row + ",", 0), 0u) << c.name << ": " << rows[0];
      EXPECT_FALSE(t.open_position) << c.name;
      EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
      EXPECT_EQ(status_of(w), "SCANNING") << c.name;
      continue;
    }
    EXPECT_TRUE(rows.empty()) << c.name;
    EXPECT_TRUE(t.open_position) << c.name;
    EXPECT_EQ(status_of(w), "IN SPREAD") << c.name;
    // What the legs hold now is what the spread is valued and kept at (dust
    // leaves the quantities as they were).
    const bool dust = c.told.empty();
    const LegQuantities kept = dust ? LegQuantities{0.002, -0.106} : LegQuantities{c.held_a, c.held_b};
    EXPECT_EQ(t.held_legs.qty, kept) << c.name;
    const auto saved = nlohmann::ordered_json::parse(test::read_text(PairsTrader::ENTRY_STATE_FILE));
    EXPECT_DOUBLE_EQ(saved.value("qty_a", 0.0), kept.a) << c.name;
    EXPECT_DOUBLE_EQ(saved.value("qty_b", 0.0), kept.b) << c.name;
  }
}

// The entry state of a long entry whose fills were never confirmed (a
// trader ended during its entry), adopted as a start adopts it.
void adopt_pending_long_entry(PairsTrader& t) {
  test::write_text(PairsTrader::ENTRY_STATE_FILE,
                   R"({"entry_mean_ratio": 2.995732273553991, "entry_std_ratio": 0.001, "entry_ts": 1749990000.0, )"
                   R"("entry_mark_a": 59730.61, "entry_mark_b": 3000.0, "entry_z": -4.5, "position_direction": 1, )"
                   R"("hedge_ratio": 0.5, "qty_a": 0.002, "qty_b": -0.106, "entry_pending": true})");
  ASSERT_TRUE(t._load_entry_state());
  t.open_position = true;
}

// A pending entry state whose legs cannot be read at the start stays pending
// (no MANUAL_CLOSE): the position check settles it once the legs read, here
// both flat, with no journal row.
TEST(ExchangeTruth, APendingEntryWaitsForLegsThatRead) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  adopt_pending_long_entry(t);
  w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = -1, .http_status = 503, .code = -1001,
                  .msg = "Internal error."});
  CaptureSink out;
  w.run(t._settle_pending_entry());
  EXPECT_TRUE(t.open_position);
  EXPECT_TRUE(t.held_legs.pending);
  EXPECT_TRUE(ExchangeWorld::entry_state_exists());
  const auto told = trader_lines(out);
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0].rfind("[RECONCILE] An entry ended before its fills were confirmed; the legs cannot be read (", 0),
            0u)
      << told[0];

  w.fx.clear_faults();
  w.pass(60.0);
  w.tick(kEntryA, kLegB);
  EXPECT_TRUE(has_line(unstamped_lines(out), "[RECONCILE] An entry ended before any fill: both legs are flat, no "
                                             "spread was entered. Entry state cleared."));
  EXPECT_FALSE(t.open_position);
  EXPECT_FALSE(ExchangeWorld::entry_state_exists());
  EXPECT_TRUE(w.journal_rows().empty());
  EXPECT_TRUE(w.orders().empty());
  EXPECT_EQ(status_of(w), "SCANNING");
}

// The journal records; it never decides. With the journal held where
// nothing can be appended to it (a folder in its place: a file held locked,
// a full disk or a removed folder fail the same way), an entry whose legs
// filled is held and supervised, and a close that went through is flat: one
// line carries each row's text, so nothing is lost.
TEST(ExchangeTruth, AJournalRowThatCannotBeWrittenChangesNothing) {
  enum class Step { Entry, Settle, DataGap, ChaseFallback, Shutdown };
  struct Case {
    const char* name;
    Step step;
    std::string row;  // the start of the row's text after its time
    bool held;        // the spread is held afterwards
  };
  const Case cases[] = {
      {"the entry", Step::Entry, kPair + ",ENTRY_LONG_SPREAD,59730.6100,3000.0000,", true},
      {"the settle of an unconfirmed entry", Step::Settle, kPair + ",ENTRY_LONG_SPREAD,59730.6100,3000.0000,", true},
      {"the data-gap close", Step::DataGap, kPair + ",EMERGENCY_GAP_CLOSE,", false},
      {"the chase's market close", Step::ChaseFallback, kPair + ",TIME_LIMIT_EXCEEDED (TAKER_FALLBACK),", false},
      {"the shutdown's close", Step::Shutdown, kPair + ",SHUTDOWN_CLOSE,", false},
  };
  for (const auto& c : cases) {
    HeldSpread held;
    ExchangeWorld& w = held.w;
    PairsTrader& t = held.t;
    double ts = w.world.clock.wall();
    if (c.step == Step::Entry) {
      held.flat_for_an_entry();
      entry_books(w, 1.0, 1.0);
    } else if (c.step == Step::Settle) {
      adopt_pending_long_entry(t);
    } else {
      ts = start_close(w, c.step == Step::DataGap         ? ClosePath::DataGap
                          : c.step == Step::ChaseFallback ? ClosePath::ChaseFallback
                                                          : ClosePath::Shutdown);
      t.state = {kEntryA, kLegB};
    }
    std::filesystem::remove(t.trade_log_file);
    std::filesystem::create_directory(t.trade_log_file);
    w.fx.clear_requests();

    CaptureSink out;
    if (c.step == Step::Entry)
      w.tick_at(kEntryA, kLegB, ts);
    else if (c.step == Step::Settle)
      w.run(t._settle_pending_entry());
    else if (c.step == Step::Shutdown)
      w.run(t._shutdown());
    else
      w.tick_at(kEntryA, kLegB, ts);

    const auto lines = unstamped_lines(out);
    const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      // (The shutdown's question leaves its prompt on the line before.)
      return l.find("[ERROR] Journal row not written (") != std::string::npos && l.find("): ") != std::string::npos &&
             l.find(c.row) != std::string::npos;
    });
    EXPECT_EQ(told, 1) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(count_prefix(lines, "[ERROR] Entry execution aborted"), 0u) << c.name;
    const double a = c.held ? 0.002 : 0.0, b = c.held ? -0.106 : 0.0;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, a) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, b) << c.name;
    EXPECT_EQ(ExchangeWorld::entry_state_exists(), c.held) << c.name;
    if (c.step != Step::Shutdown) {
      EXPECT_EQ(t.open_position, c.held) << c.name;
      EXPECT_EQ(status_of(w), c.held ? "IN SPREAD" : "SCANNING") << c.name;
    }
    if (c.held) {
      EXPECT_TRUE(t.held_legs.confirmed()) << c.name;
      EXPECT_EQ(t.held_legs.qty, (LegQuantities{a, b})) << c.name;
      // Nothing was unwound: no reduce-only order went out.
      for (const auto& o : sent_orders(w)) EXPECT_NE(o.reduce_only, "true") << c.name << ": " << o;
    }
  }
}

// An entry a restart found unsettled, beside an order whose cancel keeps
// failing (it may still rest, so nothing is completed beside it): the legs
// are read all the same, and what they hold is under the risk exits, valued
// at what they hold. Leg A holds its fill; leg B's sell may still rest. The
// stop loss, the time limit and the emergency stop start the chase; a rise
// that would cost leg B dear does not, for a leg that holds nothing.
TEST(ExchangeTruth, AnUnsettledEntryIsUnderTheRiskExits) {
  struct Case {
    const char* name;
    double held_for;      // since the entry
    double mark_a, mark_b;
    std::string exit;     // the exit line, by its start; "" for none
  };
  const Case cases[] = {
      {"the stop loss", 600.0, 47000.0, kLegB, "[PAIRS EXIT] STOP_LOSS (PnL: $-25."},
      {"the time limit", 86400.0, kEntryA, kLegB, "[PAIRS EXIT] TIME_LIMIT_EXCEEDED. Initiating Spread Chase."},
      {"the emergency stop", 600.0, test::leg_a_at(-12.0), kLegB, "[PAIRS EXIT] EMERGENCY_Z_STOP (anchored_z=-12.00"},
      // The ratio, and so the z-scores, unchanged: what leg A holds gains;
      // valued at the entry's aim (leg B short 0.106) it would lose 32 USDT.
      {"both legs up 16 %: leg B holds nothing to lose", 600.0, kEntryA * 1.16, kLegB * 1.16, ""},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.fx.set_position("BTCUSDT", 0.002, kEntryA);
    w.rest_order(kEth, "sell", 0.106, 3500.0);
    adopt_pending_long_entry(t);
    t.entry_ts = w.world.clock.wall() - c.held_for;
    t._stale_order_legs.insert(kEth);
    w.fx.add_fault({.method = "DELETE", .path = "/fapi/v1/allOpenOrders", .times = -1, .http_status = 503,
                    .code = -1001, .msg = "Internal error."});
    w.fx.add_fault({.method = "GET", .path = "/fapi/v1/openOrders", .times = -1, .http_status = 503, .code = -1001,
                    .msg = "Internal error."});
    w.fx.clear_requests();

    CaptureSink out;
    w.tick(c.mark_a, c.mark_b);  // the position check: the settle waits
    EXPECT_TRUE(t.held_legs.pending) << c.name;
    EXPECT_EQ(t.held_legs.seen, (LegQuantities{0.002, 0.0})) << c.name;
    EXPECT_TRUE(w.orders().empty()) << c.name;
    w.pass(1.0);
    w.tick(c.mark_a, c.mark_b);
    const auto lines = trader_lines(out);
    EXPECT_EQ(count_prefix(lines, "[RECONCILE] An entry ended before its fills were confirmed; an order may still "
                                  "rest on ETH/USDT:USDT."),
              1u)
        << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(t.closing_position, !c.exit.empty()) << c.name << ": " << ::testing::PrintToString(lines);
    if (!c.exit.empty()) {
      EXPECT_EQ(count_prefix(lines, c.exit), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    }
    EXPECT_TRUE(t.open_position) << c.name;
    EXPECT_EQ(status_of(w), "IN SPREAD") << c.name;
    // Nothing topped up beside the order that may rest.
    for (const auto& o : sent_orders(w)) EXPECT_NE(o.reduce_only, "false") << c.name << ": " << o;
    if (c.exit.empty()) continue;

    // The cancels answer again; the chase's market close 60 s on closes
    // what the legs hold, with no close row for an entry never journaled.
    w.fx.clear_faults();
    w.pass(61.0);
    w.tick(c.mark_a, c.mark_b);
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
  }
}

// A start that could not settle a pending entry (the exchange did not answer
// yet) meets a data gap at its first tick, or is stopped: the legs, flat or
// holding what the entry filled, are closed, but the journal gets no close
// of a spread that was never journaled as entered.
TEST(ExchangeTruth, AnUnsettledEntryIsClosedWithoutAJournalRow) {
  struct Case {
    const char* name;
    ClosePath path;
    double btc, eth;  // what the entry left on the legs
  };
  const Case cases[] = {
      {"data gap, nothing filled", ClosePath::DataGap, 0.0, 0.0},
      {"data gap, both legs filled", ClosePath::DataGap, 0.002, -0.106},
      {"shutdown, nothing filled", ClosePath::Shutdown, 0.0, 0.0},
      {"shutdown, both legs filled", ClosePath::Shutdown, 0.002, -0.106},
  };
  for (const auto& c : cases) {
    HeldSpread held;
    ExchangeWorld& w = held.w;
    PairsTrader& t = held.t;
    adopt_pending_long_entry(t);  // in place of the held spread's state
    ASSERT_TRUE(t.held_legs.pending) << c.name;
    w.fx.set_position("BTCUSDT", c.btc, kEntryA);
    w.fx.set_position("ETHUSDT", c.eth, kLegB);
    const double ts = start_close(w, c.path);
    t.state = {kEntryA, kLegB};
    run_close(w, c.path, ts);
    EXPECT_TRUE(w.journal_rows().empty()) << c.name << ": " << ::testing::PrintToString(w.journal_rows());
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
  }
}

// Leg B's market top-up is refused ("Margin is insufficient.") while the
// z-score stays past the threshold: each entry is unwound at a cost in fees.
// The next entry waits 10, then 20 s; the third given up for the same reason
// stops entries, said once, until the trader restarts. The 280 s of ticks
// before the next ratio sample send three entries, not thirty-odd. A
// given-up entry for another reason starts the count again: paced (10, 20,
// 40, 80 s), not stopped.
TEST(ExchangeTruth, AGivenUpEntryIsNotRepeatedAtOnce) {
  struct Case {
    const char* name;
    bool reasons_change;  // the second entry given up for another reason
    double seconds;       // of ticks
    std::size_t entries;
    std::vector<std::string> given_up;
  };
  const std::string top_up = "one leg was not filled, both legs unwound";
  const Case cases[] = {
      {"the same reason three times: entries stop", false, 280.0, 3,
       {"[PAIRS ENTRY] Entry given up (1 in a row); the next entry waits 10s.",
        "[PAIRS ENTRY] Entry given up (2 in a row); the next entry waits 20s.",
        "[PAIRS ENTRY] Entries stopped: 3 entries in a row were given up (" + top_up +
            "). Restart the trader to enter again."}},
      {"another reason between: paced, not stopped", true, 100.0, 4,
       {"[PAIRS ENTRY] Entry given up (1 in a row); the next entry waits 10s.",
        "[PAIRS ENTRY] Entry given up (2 in a row); the next entry waits 20s.",
        "[PAIRS ENTRY] Entry given up (3 in a row); the next entry waits 40s.",
        "[PAIRS ENTRY] Entry given up (4 in a row); the next entry waits 80s."}},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    entry_books(w, 1.0, 0.0);  // leg A fills, leg B rests and is topped up
    w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "ETHUSDT"}, {"type", "MARKET"}},
                    .times = -1, .code = -2019, .msg = "Margin is insufficient."});
    CaptureSink out;
    const auto entries = [&] { return count_prefix(trader_lines(out), "[PAIRS ENTRY] Long Spread | "); };
    const double start = w.world.clock.wall();
    bool limit_refused = false;
    while (w.world.clock.wall() < start + c.seconds) {
      // The second entry's limit order on leg B is refused instead.
      if (c.reasons_change && entries() == 1 && !limit_refused) {
        w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order",
                        .params = {{"symbol", "ETHUSDT"}, {"type", "LIMIT"}}, .code = -2019,
                        .msg = "Margin is insufficient."});
        limit_refused = true;
      }
      w.tick(kEntryA, kLegB);
      w.pass(1.0);
    }
    const auto lines = trader_lines(out);
    EXPECT_EQ(entries(), c.entries) << c.name << ": " << ::testing::PrintToString(lines);
    std::vector<std::string> given_up;
    for (const auto& l : lines)
      if (l.rfind("[PAIRS ENTRY] Entr", 0) == 0) given_up.push_back(l);
    EXPECT_EQ(given_up, c.given_up) << c.name;
    std::size_t limits = 0;
    for (const auto& o : w.orders()) limits += o.param("type") == "LIMIT";
    EXPECT_EQ(limits, 2 * c.entries) << c.name;
    EXPECT_EQ(t._entries_stopped, !c.reasons_change) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(status_of(w), "SCANNING") << c.name;
  }
}

// An entry given up beside a cancel the exchange did not confirm leaves its
// limit sell resting on ETH. The user stops the trader while it is flat: the
// shutdown cancels that order and confirms it before the clients close, or
// says plainly that it could not.
TEST(ExchangeTruth, TheShutdownLeavesNoEntryOrderResting) {
  struct Case {
    const char* name;
    bool answers_again;  // the exchange answers the cancel at the shutdown
    std::string line;
  };
  const Case cases[] = {
      {"the exchange answers again", true,
       "[SHUTDOWN] Cancelled 1 open order left on BTC/USDT:USDT and ETH/USDT:USDT."},
      {"the exchange still refuses", false,
       "[SHUTDOWN] An order may still rest on ETH/USDT:USDT: its cancel could not be confirmed. Check the exchange."},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    entry_books(w, 1.0, 0.0);  // leg A fills, leg B's sell rests
    w.fx.add_fault({.method = "DELETE", .path = "/fapi/v1/allOpenOrders", .params = {{"symbol", "ETHUSDT"}},
                    .times = -1, .http_status = 503, .code = -1001, .msg = "Internal error."});
    w.tick(kEntryA, kLegB);
    ASSERT_FALSE(t.open_position) << c.name;
    ASSERT_EQ(w.fx.open_orders("ETHUSDT").size(), 1u) << c.name;
    ASSERT_EQ(t._stale_order_legs, std::set<std::string>{test::kEth}) << c.name;

    if (c.answers_again) w.fx.clear_faults();
    CaptureSink out;
    w.run(t._shutdown());
    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, c.line)) << c.name << ": " << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "Shutdown complete.") << c.name;
    EXPECT_EQ(w.fx.open_orders("ETHUSDT").size(), c.answers_again ? 0u : 1u) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
  }
}

// The exchange answers one read of both legs with no position at all (a
// momentary empty list). Flat legs decide a close or a full top-up, so that
// read never does alone: the legs are read again 1 s later and the step acts
// on that read. The shutdown, the chase's market fallback and the data-gap
// close then close the legs and journal once; the chase's maker stage posts
// its limits instead of journaling a close; an entry whose fills read as
// nothing is not topped up a second time.
TEST(ExchangeTruth, OneEmptyAnswerIsNoFlatLegs) {
  using Path = ClosePath;
  struct Case {
    const char* name;
    std::optional<Path> path;  // nothing: an entry
    std::string action;        // the journal row's, "" for none
    std::vector<SentOrder> orders;
    double held_a, held_b;  // on the exchange afterwards
  };
  const std::vector<SentOrder> market_close{market("BTCUSDT", "SELL", "0.002", true),
                                            market("ETHUSDT", "BUY", "0.106", true)};
  const std::vector<SentOrder> maker_close{
      {"BTCUSDT", "SELL", "LIMIT", "0.002", "59730.6", "GTC", "true", std::nullopt},
      {"ETHUSDT", "BUY", "LIMIT", "0.106", "3000", "GTC", "true", std::nullopt}};
  const Case cases[] = {
      {"the shutdown", Path::Shutdown, "SHUTDOWN_CLOSE", market_close, 0.0, 0.0},
      {"the chase's market fallback", Path::ChaseFallback, "TIME_LIMIT_EXCEEDED (TAKER_FALLBACK)", market_close, 0.0,
       0.0},
      {"the data-gap close", Path::DataGap, "EMERGENCY_GAP_CLOSE", market_close, 0.0, 0.0},
      {"the chase's maker stage", Path::ChaseMaker, "", maker_close, 0.002, -0.106},
      {"the entry's read of its fills", std::nullopt, "ENTRY_LONG_SPREAD", {kLimitBuyA, kLimitSellB}, 0.002, -0.106},
  };
  // The next read of both legs answers [] (after the entry plan's read).
  const auto empty_read = [](int skip) {
    return fake::Fault{.method = "GET", .path = "/fapi/v3/positionRisk", .times = 2, .skip = skip,
                       .http_status = 200, .raw_body = "[]"};
  };
  for (const auto& c : cases) {
    HeldSpread held;
    ExchangeWorld& w = held.w;
    PairsTrader& t = held.t;
    double ts = w.world.clock.wall();
    if (c.path) {
      ts = start_close(w, *c.path);
    } else {
      held.flat_for_an_entry();
      entry_books(w, 1.0, 1.0);
    }
    t.state = {kEntryA, kLegB};
    t._last_position_check_ts = ts;  // no 60-s check in this tick
    w.fx.add_fault(empty_read(c.path ? 0 : 2));
    w.fx.clear_requests();

    CaptureSink out;
    if (c.path)
      run_close(w, *c.path, ts);
    else
      w.tick_at(kEntryA, kLegB, ts);
    EXPECT_EQ(sent_orders(w), c.orders) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, c.held_a) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, c.held_b) << c.name;
    const auto rows = w.journal_rows();
    if (c.action.empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
    } else {
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_EQ(rows[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << rows[0];
    }
    // A spread still held keeps its state file; a closed one is gone.
    const bool holds = c.held_a != 0.0;
    EXPECT_EQ(ExchangeWorld::entry_state_exists(), holds) << c.name;
    if (c.path != Path::Shutdown) {
      EXPECT_EQ(t.open_position, holds) << c.name;
      EXPECT_EQ(status_of(w), holds ? "IN SPREAD" : "SCANNING") << c.name;
    }
  }
}

// A trader that looks at the signals block and the entry-state file when its
// entry's orders are about to go out.
class WatchedEntry final : public PairsTrader {
 public:
  using PairsTrader::PairsTrader;
  std::string block_name;
  std::optional<std::string> status_at_send;
  bool state_on_disk = false;

  net::awaitable<void> _execute_entry_resting(int direction, double mark_a, double mark_b) override {
    SharedMemoryManager reader(false, block_name, 1 << 16, clock());
    if (const auto record = reader.read()) status_at_send = (*record)["status"].get<std::string>();
    state_on_disk = std::filesystem::exists(ENTRY_STATE_FILE);
    co_await PairsTrader::_execute_entry_resting(direction, mark_a, mark_b);
  }
};

// The status record says "IN SPREAD" as soon as the entry state is on disk,
// before the orders go out: the window's stop asks about the open trade
// during the entry's 6 s or more instead of ending the trader beside its
// resting orders.
TEST(ExchangeTruth, TheWindowSeesTheSpreadBeforeItsOrdersGoOut) {
  ExchangeWorld w;
  auto owned = std::make_unique<WatchedEntry>(test::exchange_cfg(), w.options());
  WatchedEntry& t = *owned;
  t.block_name = w.world.signals.name;
  {
    CaptureSink quiet;
    t._bootstrap_history(24);
    for (const std::string* sym : {&t.sym_a, &t.sym_b}) w.run(t.exchange_manager.get_adapter(*sym).init());
  }
  w.adopt(std::move(owned));
  entry_books(w, 1.0, 1.0);
  t._last_signal_export = w.world.clock.wall();  // the last pass exported just now: SCANNING
  t._export_status(kEntryA, kLegB, w.world.clock.wall());
  w.tick(kEntryA, kLegB);
  EXPECT_EQ(t.status_at_send, "IN SPREAD");
  EXPECT_TRUE(t.state_on_disk);
  EXPECT_TRUE(t.open_position);
}

}  // namespace
}  // namespace orvane
