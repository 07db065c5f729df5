// Supervision that never goes blind: the real trader and adapters against
// the fake exchange, in virtual time, where a risk exit is followed by the
// same signal, the market data stops, freezes or loses a leg, the shutdown
// keeps or fails to close a spread, or the exchange answers a read with no
// positions. Each checks what was sent, the positions after, the journal,
// the state files and the status.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using namespace test;

std::vector<SentOrder> sent_orders_of(const ExchangeWorld& w) {
  std::vector<SentOrder> out;
  for (const auto& o : w.orders()) out.push_back(sent(o));
  return out;
}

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

// The prices the exchange gives while the market data is missing.
constexpr double kMarkA = 60100.0;
constexpr double kMarkB = 3010.0;

// Estimated PnL of the long spread of stored_spread (0.002 / -0.106 held,
// entered at kEntryA / kLegB) at the given prices.
double held_pnl(double a, double b, bool taker = false) {
  const double total = 0.002 * kEntryA + 0.106 * kLegB;
  return (a - kEntryA) * 0.002 - (b - kLegB) * 0.106 - total * 0.0002 - total * (taker ? 0.0004 : 0.0002);
}

// A long spread an earlier trader entered, `held_for` seconds ago: its entry
// state (with the quantities held) on disk, its legs on the exchange, on
// books that no limit order at the exchange's marks crosses.
void stored_spread(ExchangeWorld& w, double held_for) {
  write_text(PairsTrader::ENTRY_STATE_FILE,
             R"({"entry_mean_ratio": 2.995732273553991, "entry_std_ratio": 0.001, "entry_ts": )" +
                 py_repr(w.world.clock.wall() - held_for) +
                 R"(, "entry_mark_a": 59730.61, "entry_mark_b": 3000.0, "entry_z": -4.5, "position_direction": 1, )"
                 R"("hedge_ratio": 0.5, "qty_a": 0.002, "qty_b": -0.106})");
  w.fx.set_position("BTCUSDT", 0.002, kEntryA);
  w.fx.set_position("ETHUSDT", -0.106, kLegB);
  w.quiet_books();
  w.fx.set_mark("BTCUSDT", kMarkA);
  w.fx.set_mark("ETHUSDT", kMarkB);
}

// The status record in the signals block, as the window reads it.
std::optional<std::string> window_status(ExchangeWorld& w) {
  SharedMemoryManager reader(false, w.world.signals.name, 1 << 16, w.world.clock);
  const auto record = reader.read();
  if (!record) return std::nullopt;
  return (*record)["status"].get<std::string>();
}

// The recorder is down: no market record arrives at all. A spread held
// from an earlier run is still watched at the exchange's prices (mark
// price): its position check finds legs closed by hand, its time limit
// ends it through the chase, and once the data is older than the data-gap
// limit (an hour from the history's last sample) it is closed at market.
// The journal carries the exchange's prices, and the status record says
// SCANNING once it is flat.
TEST(NoMarketData, TheOpenSpreadIsStillSupervised) {
  enum class Ending { ClosedByHand, TimeLimit, DataGap };
  struct Case {
    const char* name;
    Ending ending;
    double held_for;
    double last_sample_age;  // of the recorded history at the start
    std::string row;         // the journal's, without its time
    std::vector<SentOrder> orders;
  };
  const std::string prices = "," + fixed(kMarkA, 4) + "," + fixed(kMarkB, 4) + ",0.0000,";
  const SentOrder limit_a{"BTCUSDT", "SELL", "LIMIT", "0.002", "60100", "GTC", "true", std::nullopt};
  const SentOrder limit_b{"ETHUSDT", "BUY", "LIMIT", "0.106", "3010", "GTC", "true", std::nullopt};
  const SentOrder market_a{"BTCUSDT", "SELL", "MARKET", "0.002", std::nullopt, std::nullopt, "true", std::nullopt};
  const SentOrder market_b{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt, std::nullopt, "true", std::nullopt};
  const Case cases[] = {
      {"legs closed by hand", Ending::ClosedByHand, 600.0, 10.0,
       kPair + ",MANUAL_CLOSE" + prices + fixed(held_pnl(kMarkA, kMarkB), 6), {}},
      {"the time limit", Ending::TimeLimit, 86400.0 - 20.0, 10.0,
       kPair + ",TIME_LIMIT_EXCEEDED" + prices + fixed(held_pnl(kMarkA, kMarkB), 6), {limit_a, limit_b}},
      {"the data-gap limit", Ending::DataGap, 600.0, 3560.0,
       kPair + ",EMERGENCY_GAP_CLOSE" + prices + fixed(held_pnl(kMarkA, kMarkB), 6), {market_a, market_b}},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(0);
    write_history(kHistorySamples, kWallStart - c.last_sample_age);
    stored_spread(w, c.held_for);
    CaptureSink out;
    Running run(w, exchange_cfg(), w.options());
    run.started();
    ASSERT_TRUE(run.trader().open_position) << c.name;

    if (c.ending == Ending::ClosedByHand) {
      run.for_(std::chrono::seconds(30));
      ASSERT_TRUE(run.trader().open_position) << c.name;
      w.fx.set_position("BTCUSDT", 0.0, 0.0);
      w.fx.set_position("ETHUSDT", 0.0, 0.0);
    }
    if (c.ending == Ending::TimeLimit) {
      // The chase's maker limits fill where they rest.
      ASSERT_TRUE(run.until([&] { return w.fx.open_orders().size() == 2; }, std::chrono::minutes(2))) << c.name;
      fill_resting_orders(w);
    }
    ASSERT_TRUE(run.until([&] { return !run.trader().open_position; }, std::chrono::minutes(2)))
        << c.name << ": " << ::testing::PrintToString(unstamped_lines(out));
    run.for_(std::chrono::seconds(6));  // the next status record

    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, "[SUPERVISION] No live market data: the open spread is supervised at exchange prices."))
        << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(w.journal_rows(), std::vector<std::string>{c.row}) << c.name;
    EXPECT_EQ(sent_orders_of(w), c.orders) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(window_status(w), "SCANNING") << c.name;
  }
}

// A recorder publishing a record every second, at the given leg prices (0:
// the leg left out), until `done` holds or `seconds` have passed. Whether
// `done` held.
bool publishing_until(Running& run, MarketFeed& feed, double a, double b, const std::function<bool()>& done,
                      int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (done()) return true;
    feed.publish(a, b);
    run.for_(std::chrono::seconds(1));
  }
  return done();
}

// The market data goes on, but without leg B's price (the recorder lost its
// stream): the spread is not frozen. Leg B's price comes from the exchange
// (its mark price), so the chase goes on re-posting at it and closes at
// market after its 60 s, and the position check finds legs closed by hand.
TEST(MissingLegPrice, DoesNotFreezeTheSpread) {
  struct Case {
    const char* name;
    bool chase;  // the time limit has started the chase (else legs closed by hand)
    std::string row;
  };
  const std::string prices = "," + fixed(kEntryA, 4) + "," + fixed(kMarkB, 4) + ",0.0000,";
  const Case cases[] = {
      {"the chase", true,
       kPair + ",TIME_LIMIT_EXCEEDED (TAKER_FALLBACK)" + prices + fixed(held_pnl(kEntryA, kMarkB, true), 6)},
      {"legs closed by hand", false, kPair + ",MANUAL_CLOSE" + prices + fixed(held_pnl(kEntryA, kMarkB), 6)},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    stored_spread(w, c.chase ? 86400.0 : 600.0);
    MarketFeed feed(w);
    feed.publish(kEntryA, kLegB);
    CaptureSink out;
    Running run(w, exchange_cfg(), w.options());
    run.started();
    PairsTrader& t = run.trader();
    // A few seconds with both legs priced.
    publishing_until(run, feed, kEntryA, kLegB, [] { return false; }, 3);
    if (c.chase) {
      ASSERT_TRUE(t.closing_position) << c.name;
      ASSERT_EQ(w.fx.open_orders().size(), 2u) << c.name;  // the maker limits at the snapshot's prices
    } else {
      w.fx.set_position("BTCUSDT", 0.0, 0.0);
      w.fx.set_position("ETHUSDT", 0.0, 0.0);
    }

    // Leg B drops out of the market data.
    const auto before = w.orders().size();
    ASSERT_TRUE(publishing_until(run, feed, kEntryA, 0.0, [&] { return !t.open_position; }, 90)) << c.name;
    EXPECT_TRUE(has_line(unstamped_lines(out), "[SUPERVISION] No price for ETH/USDT:USDT in the market data: the open "
                                               "spread is supervised at exchange prices."))
        << c.name;
    EXPECT_EQ(w.journal_rows(), std::vector<std::string>{c.row}) << c.name;
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    const auto orders = w.orders();
    if (!c.chase) {
      EXPECT_EQ(orders.size(), before) << c.name;
      continue;
    }
    // Re-posted at leg B's exchange price, then closed at market.
    ASSERT_GE(orders.size(), before + 4) << c.name;
    EXPECT_EQ(sent(orders[before + 1]),
              (SentOrder{"ETHUSDT", "BUY", "LIMIT", "0.106", "3010", "GTC", "true", std::nullopt}))
        << c.name;
    EXPECT_EQ(sent(orders[orders.size() - 2]),
              (SentOrder{"BTCUSDT", "SELL", "MARKET", "0.002", std::nullopt, std::nullopt, "true", std::nullopt}))
        << c.name;
    EXPECT_EQ(sent(orders.back()),
              (SentOrder{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt, std::nullopt, "true", std::nullopt}))
        << c.name;
  }
}

// Records go on arriving, fresh, but without leg B's price: they are no
// market data for the data's age. A spread whose history ended 59 minutes
// before the start is closed at market by the data-gap rule a minute later,
// at the exchange's price for leg B.
TEST(MissingLegPrice, IsNoFreshData) {
  ExchangeWorld w(0);
  write_history(kHistorySamples, kWallStart - 3560.0);
  stored_spread(w, 600.0);
  MarketFeed feed(w);
  CaptureSink out;
  Running run(w, exchange_cfg(), w.options());
  run.started();
  PairsTrader& t = run.trader();
  ASSERT_TRUE(publishing_until(run, feed, kEntryA, 0.0, [&] { return !t.open_position; }, 120))
      << ::testing::PrintToString(unstamped_lines(out));
  const std::string prices = "," + fixed(kEntryA, 4) + "," + fixed(kMarkB, 4) + ",0.0000,";
  EXPECT_EQ(w.journal_rows(),
            std::vector<std::string>{kPair + ",EMERGENCY_GAP_CLOSE" + prices + fixed(held_pnl(kEntryA, kMarkB), 6)});
  EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0);
  EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0);
}

// Flat, without usable market data (the recorder down, its record frozen,
// or a leg without a price), the trader decides nothing, but a leg left
// open (a late fill, a failed unwind) is unmanaged exposure all the same:
// the orphan check closes it at market within its minute, and an order
// whose cancel was not confirmed is swept, whatever the market data.
TEST(NoMarketData, ALegLeftOpenIsClosedWhileFlat) {
  enum class Data { None, Frozen, LegMissing };
  struct Case {
    const char* name;
    Data data;
  };
  const Case cases[] = {
      {"no market data", Data::None}, {"a frozen record", Data::Frozen}, {"leg A without a price", Data::LegMissing}};
  for (const auto& c : cases) {
    ExchangeWorld w;
    w.quiet_books();
    MarketFeed feed(w);
    if (c.data == Data::Frozen) feed.publish(kEntryA, kLegB, w.world.clock.wall() - 120.0);
    CaptureSink out;
    Running run(w, exchange_cfg(), w.options());
    run.started();
    PairsTrader& t = run.trader();
    // After the start: a leg left open on B, and an order resting on A that
    // a failed cancel left doubtful.
    w.fx.set_position("ETHUSDT", -0.106, kLegB);
    w.rest_order(kBtc, "buy", 0.002, 50000.0);
    t._stale_order_legs.insert(kBtc);
    w.fx.clear_requests();
    const auto done = [&] { return w.fx.position("ETHUSDT").amount == 0.0 && w.fx.open_orders().empty(); };
    const bool closed = c.data == Data::LegMissing ? publishing_until(run, feed, 0.0, kLegB, done, 120)
                                                   : run.until(done, std::chrono::minutes(2));
    run.for_(std::chrono::seconds(1));  // the lines after the last answer
    const auto lines = unstamped_lines(out);
    ASSERT_TRUE(closed) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, "[CRITICAL] Orphan Position Detected! BTC: 0.0, ETH: -0.106")) << c.name;
    EXPECT_TRUE(has_line(lines, "[RECONCILE] The orders left on BTC/USDT:USDT are cancelled.")) << c.name;
    EXPECT_EQ(sent_orders_of(w), (std::vector<SentOrder>{{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt,
                                                          std::nullopt, "true", std::nullopt}}))
        << c.name;
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_TRUE(w.journal_rows().empty()) << c.name;
  }
}

// The recorder is down and the exchange's price requests fail too: a held
// spread cannot be valued. The price is asked again on the back-off (1, 2,
// 4 … 30 s), not at every half-second pass, and the failure is told once;
// once a price comes, the spread is supervised at it.
TEST(NoMarketData, APriceTheExchangeRefusesIsAskedAgainOnTheBackOff) {
  ExchangeWorld w;
  stored_spread(w, 600.0);
  for (const char* path : {"/fapi/v1/premiumIndex", "/fapi/v1/ticker/24hr"})
    w.fx.add_fault({.method = "GET", .path = path, .times = -1, .http_status = 503, .code = -1001,
                    .msg = "Internal error."});
  CaptureSink out;
  Running run(w, exchange_cfg(), w.options());
  run.started();
  w.fx.clear_requests();
  run.for_(std::chrono::seconds(60));
  // Attempts at 0, 1, 3, 7, 15, 31 s: each asks leg A's mark price, then its
  // last price.
  std::size_t asked = 0;
  for (const auto& r : w.requests("GET", "/fapi/v1/premiumIndex")) asked += r.param("symbol") == "BTCUSDT";
  EXPECT_GE(asked, 5u);
  EXPECT_LE(asked, 7u);
  auto lines = unstamped_lines(out);
  EXPECT_EQ(count_prefix(lines, "[SUPERVISION] No market data and no price from the exchange ("), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(run.trader().open_position);

  w.fx.clear_faults();
  run.for_(std::chrono::seconds(31));
  lines = unstamped_lines(out);
  EXPECT_TRUE(has_line(lines, "[SUPERVISION] No live market data: the open spread is supervised at exchange prices."))
      << ::testing::PrintToString(lines);
}

// The shutdown question's input: `answer`, then its end (with nothing, the
// end alone, which counts as "y").
class ClosedInput {
 public:
  explicit ClosedInput(const std::string& answer = "") {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    if (!answer.empty() && ::write(fds_[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
      throw std::runtime_error("pipe write failed");
    ::close(fds_[1]);
  }
  ~ClosedInput() { ::close(fds_[0]); }
  ClosedInput(const ClosedInput&) = delete;
  ClosedInput& operator=(const ClosedInput&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// The recorder hangs with its block still held: its last record stays
// there, unchanged, and reads back on every pass. Once its own time is 30 s
// old it is no live data: no ratio sample is taken from it and the held
// spread is supervised at the exchange's prices. The data's age decides the
// data gap: a trader started beside a record (and history) that froze 59
// minutes ago closes the spread a minute later, at the exchange's prices; a
// shutdown five minutes after the freeze journals its close at the
// exchange's prices, not the frozen ones.
TEST(FrozenMarketData, IsNoLiveData) {
  struct Case {
    const char* name;
    bool shutdown;  // five minutes after the freeze (else the data gap)
    std::string row;
    std::vector<std::string> told;  // lines, by their start
  };
  const std::string pnl = fixed(held_pnl(kMarkA, kMarkB), 6);
  const Case cases[] = {
      {"frozen 59 minutes before the start: the data gap a minute later", false,
       kPair + ",EMERGENCY_GAP_CLOSE," + fixed(kMarkA, 4) + "," + fixed(kMarkB, 4) + ",0.0000," + pnl,
       {"[WARNING] Market data stale: the last record is 3540s old \u2014 is Redede running? Waiting...",
        "[WARNING] Data gap of 360", "[EMERGENCY] Closing spread via Market due to data gap."}},
      {"a shutdown five minutes after the freeze", true,
       kPair + ",SHUTDOWN_CLOSE," + fixed(kMarkA, 4) + "," + fixed(kMarkB, 4) + ",",
       {"[WARNING] Market data stale: the last record is 3",
        "[SHUTDOWN] REST prices: BTC/USDT:USDT=$60100.00 | ETH/USDT:USDT=$3010.00"}},
  };
  for (const auto& c : cases) {
    ClosedInput input;
    ExchangeWorld w(0);
    w.input_fd = input.fd();
    // The history the recorder wrote up to its freeze.
    const double frozen_at = c.shutdown ? kWallStart : kWallStart - 3540.0;
    write_history(kHistorySamples, frozen_at - 5.0);
    stored_spread(w, 600.0);
    MarketFeed feed(w);
    feed.publish(kEntryA, kLegB, frozen_at);
    CaptureSink out;
    Running run(w, exchange_cfg(), w.options());
    run.started();
    PairsTrader& t = run.trader();
    if (c.shutdown) publishing_until(run, feed, kEntryA, kLegB, [] { return false; }, 10);
    const std::size_t samples = t.ratio_history.size();
    ASSERT_TRUE(t.open_position) << c.name;

    // The record stays as it is; the exchange's prices move on.
    if (c.shutdown) {
      run.for_(std::chrono::seconds(300));
      EXPECT_TRUE(t.open_position) << c.name;
      run.stop();
    } else {
      ASSERT_TRUE(run.until([&] { return !t.open_position; }, std::chrono::minutes(5))) << c.name;
      EXPECT_LT(w.world.clock.wall() - kWallStart, 70.0) << c.name;
    }
    EXPECT_EQ(t.ratio_history.size(), c.shutdown ? samples : 0u) << c.name << ": a sample of a frozen record";

    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, "[SUPERVISION] No live market data: the open spread is supervised at exchange prices."))
        << c.name;
    for (const auto& told : c.told)
      EXPECT_GE(count_prefix(lines, told), 1u) << c.name << ": " << told << "\n" << ::testing::PrintToString(lines);
    const auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(c.row, 0), 0u) << c.name << ": " << rows[0];
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
  }
}

// The time limit has started the chase: its reduce-only limits rest on
// both legs when the trader is stopped. Whatever the shutdown then does
// (closes the spread, keeps it on "n", or fails to close it), both legs'
// orders are cancelled, and confirmed, before the clients close; the entry
// state stays wherever the spread stays.
TEST(ShutdownLeftovers, NothingRestsWhateverTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool orders_refused;
    std::string told;  // the shutdown's outcome line, by its start
    bool closed;
  };
  const Case cases[] = {
      {"kept on n", "n\n", false, "[SHUTDOWN] Positions LEFT OPEN on exchange. Bot state cleared.", false},
      {"a close that fails", "y\n", true, "[SHUTDOWN] Close FAILED \u2014 positions may still be open", false},
      {"closed", "y\n", false, "[SHUTDOWN] Closed spread positions. Estimated PnL: $", true},
  };
  for (const auto& c : cases) {
    ClosedInput input(c.answer);
    ExchangeWorld w;
    w.input_fd = input.fd();
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, 86400.0, -4.5, true);
    w.tick(kEntryA, kLegB);
    ASSERT_TRUE(t.closing_position) << c.name;
    ASSERT_EQ(w.fx.open_orders().size(), 2u) << c.name;
    if (c.orders_refused)
      w.fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .times = -1, .code = -2019,
                      .msg = "Margin is insufficient."});
    t.state = {kEntryA, kLegB};

    CaptureSink out;
    w.run(t._shutdown());
    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, "[SHUTDOWN] Cancelled 2 open orders left on BTC/USDT:USDT and ETH/USDT:USDT."))
        << c.name << ": " << ::testing::PrintToString(lines);
    // (The question's prompt leaves its line open: the answer's line may
    // follow on it.)
    const auto told = std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(c.told) != std::string::npos; });
    EXPECT_EQ(told, 1) << c.name << ": " << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "Shutdown complete.") << c.name;
    EXPECT_TRUE(w.fx.open_orders().empty()) << c.name;
    EXPECT_TRUE(t._stale_order_legs.empty()) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, c.closed ? 0.0 : 0.002) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, c.closed ? 0.0 : -0.106) << c.name;
    EXPECT_EQ(w.journal_rows().size(), c.closed ? 1u : 0u) << c.name;
    EXPECT_EQ(ExchangeWorld::entry_state_exists(), !c.closed) << c.name;
  }
}

// The exchange answers one read of both legs with no position at all (a
// momentary empty list): that alone is no manual close. Both legs gone
// counts, like one leg gone, only when a second read 2 s later says the
// same; then MANUAL_CLOSE is journaled and nothing is sent.
TEST(FalseClose, OneEmptyAnswerIsNoManualClose) {
  struct Case {
    const char* name;
    bool really_gone;  // the legs were closed by hand
  };
  const Case cases[] = {{"one empty answer", false}, {"both legs closed by hand", true}};
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, 600.0, -4.5, true);
    if (c.really_gone) {
      w.fx.set_position("BTCUSDT", 0.0, 0.0);
      w.fx.set_position("ETHUSDT", 0.0, 0.0);
    } else {
      // Both legs' reads of one check answer [].
      w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = 2, .http_status = 200,
                      .raw_body = "[]"});
    }
    w.pass(60.0);  // the check is due
    w.fx.clear_requests();
    const double start = w.world.clock.steady_seconds();

    CaptureSink out;
    w.tick(kEntryA, kLegB);
    EXPECT_EQ(w.requests("GET", "/fapi/v3/positionRisk").size(), 4u) << c.name;  // two reads of both legs
    EXPECT_GE(w.world.clock.steady_seconds() - start, 2.0) << c.name;
    EXPECT_TRUE(w.orders().empty()) << c.name;
    const auto lines = trader_lines(out);
    if (!c.really_gone) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << ::testing::PrintToString(lines);
      EXPECT_TRUE(w.journal_rows().empty()) << c.name;
      EXPECT_TRUE(t.open_position) << c.name;
      EXPECT_TRUE(ExchangeWorld::entry_state_exists()) << c.name;
      EXPECT_EQ(status_of(w), "IN SPREAD") << c.name;
      // The next minute's checks sell nothing either.
      w.pass(60.0);
      w.tick(kEntryA, kLegB);
      EXPECT_TRUE(w.orders().empty()) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, 0.002) << c.name;
      EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, -0.106) << c.name;
      continue;
    }
    EXPECT_EQ(lines, std::vector<std::string>{"[RECONCILE] Positions not found on exchange \u2014 detected MANUAL "
                                              "CLOSE. Resetting to SCANNING."})
        << c.name;
    const auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + ",MANUAL_CLOSE,", 0), 0u) << c.name << ": " << rows[0];
    EXPECT_FALSE(t.open_position) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_EQ(status_of(w), "SCANNING") << c.name;
  }
}

// Leg B's position as a read answered a moment before it went flat.
std::string stale_short_b() {
  return R"([{"symbol": "ETHUSDT", "positionSide": "BOTH", "positionAmt": "-0.106", "entryPrice": "3000", )"
         R"("breakEvenPrice": "3000", "markPrice": "3000.00000000", "unRealizedProfit": "0.00000000", )"
         R"("liquidationPrice": "0", "isolatedMargin": "0", "notional": "-318.00000000", "marginAsset": "USDT", )"
         R"("isolatedWallet": "0", "initialMargin": "15.90000000", "maintMargin": "1.59000000", )"
         R"("positionInitialMargin": "15.90000000", "openOrderInitialMargin": "0", "adl": 0, "bidNotional": "0", )"
         R"("askNotional": "0", "updateTime": 1750000000000}])";
}

// Leg B went flat (its chase limit filled, or a hand closed it) after the
// read that sized the market close: its reduce-only order is refused with
// -2022. The legs are read once more, both read flat, and the close is done
// at once: journaled, the state file gone, no failure told, not tried again.
TEST(RefusedClose, OfAFlatLegIsAClose) {
  for (const auto& c : kMarketCloses) {
    ClosedInput input;
    ExchangeWorld w;
    w.input_fd = input.fd();
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB, 600.0, -4.5, true);
    const double ts = start_close(w, c.path);
    w.fx.set_position("ETHUSDT", 0.0, 0.0);
    w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .params = {{"symbol", "ETHUSDT"}}, .times = 1,
                    .http_status = 200, .raw_body = stale_short_b()});
    t.state = {kEntryA, kLegB};

    CaptureSink out;
    run_close(w, c.path, ts);
    const auto lines = unstamped_lines(out);
    for (const char* failure : {"was not placed", "FAILED", "close failed", "not confirmed", "Will retry"})
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(failure) != std::string::npos; }),
                0)
          << c.name << ": " << failure << "\n" << ::testing::PrintToString(lines);
    // One close: leg A's market order, and leg B's that the exchange refused.
    const auto orders = w.orders();
    ASSERT_EQ(orders.size(), 2u) << c.name;
    EXPECT_EQ(orders[1].param("symbol"), "ETHUSDT") << c.name;
    EXPECT_EQ(orders[1].code, -2022) << c.name;
    const auto rows = w.journal_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].rfind(kPair + "," + c.action + ",", 0), 0u) << c.name << ": " << rows[0];
    EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
    EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    EXPECT_FALSE(t.open_position && c.path != ClosePath::Shutdown) << c.name;
  }
}

}  // namespace
}  // namespace orvane
