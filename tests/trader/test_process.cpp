// The trader's run in virtual time against the fake exchange: the start-up
// (banner, leverage, wallet advice, history, adoption), the main loop (wait
// passes, leg prices, the guard, status record, heartbeat, clock re-sync)
// and its end on a signal.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::CaptureSink;
using test::count_prefix;
using test::ExchangeWorld;
using test::exchange_cfg;
using test::Running;
using test::has_line;
using test::unstamped_lines;

// Standard error alone, captured.
class ErrCapture final : public OutputSink {
 public:
  ErrCapture() : prev_(&err()) { set_err(*this); }
  ~ErrCapture() override { set_err(*prev_); }
  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_.append(text);
  }
  void flush() override {}
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  OutputSink* prev_;
  mutable std::mutex mutex_;
  std::string text_;
};

// The shutdown question's input, answered "n": the spread is left open.
class AnswersNo {
 public:
  AnswersNo() {
    if (::pipe(fds_) != 0 || ::write(fds_[1], "n\n", 2) != 2) throw std::runtime_error("pipe failed");
  }
  ~AnswersNo() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  AnswersNo(const AnswersNo&) = delete;
  AnswersNo& operator=(const AnswersNo&) = delete;
  // The world's options with this input.
  PairsTraderOptions options(ExchangeWorld& w) const {
    PairsTraderOptions o = w.options();
    o.input_fd = fds_[0];
    return o;
  }

 private:
  int fds_[2];
};

// An entry-state file of a long spread (entered at 59730.61 / 3000, z -4.5),
// with `more` keys after the direction.
void write_long_entry_state(const std::string& more = "") {
  test::write_text("data/entry_state.json",
                   R"({"entry_mean_ratio": 2.995732273553991, "entry_std_ratio": 0.001, "entry_ts": 1749990000.0, )"
                   R"("entry_mark_a": 59730.61, "entry_mark_b": 3000.0, "entry_z": -4.5, "position_direction": 1)" +
                       more + "}");
}

// The lines of the exchange preparation (not the open-order sweep after it).
std::vector<std::string> startup_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    for (const char* tag : {"[MARGIN]", "[WALLET]", "[ADVICE]", "[WARNING] Wallet", "[RECONCILE] Failed"})
      if (l.rfind(tag, 0) == 0) out.push_back(l);
  return out;
}

TEST(TraderRun, BannerAndStartUpThenShutdownWhileFlat) {
  ExchangeWorld w(0);
  CaptureSink out;
  Running run(w, exchange_cfg(), w.options());
  run.started();
  run.stop();
  const auto lines = unstamped_lines(out);
  const std::vector<std::string> expected = {
      "[PAIRS] Loaded profile for BTC/USDT:USDT vs ETH/USDT:USDT: Z=4.0, Exit=DynZ=0.0, Z-Decay=True, Hedge=0.5, "
      "Hold=24h, CorrMin=0.5",
      "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00",
      "Signals SHM connected",
      "",
      "============================================================",
      "  PAIRS TRADER - Statistical Arbitrage",
      "  Pair: BTC/USDT:USDT vs ETH/USDT:USDT",
      "  Z-Score Entry: \u00b14.0",
      "  Notional Per Leg: $160.0",
      "",
      "  [!] WARNING: HORIZON REQUIREMENT",
      "  Mean-reversion requires a long-term investment horizon.",
      "  Minimum recommended runtime: 12-18 months to smooth out",
      "  'crypto winter' drawdowns and capture full regime cycles.",
      "============================================================",
      "",
      "[MARGIN] Set 5x leverage for BTC/USDT:USDT",
      "[MARGIN] Set 5x leverage for ETH/USDT:USDT",
      "[WALLET] Detected USDT Balance: $10000.00",
      "[ADVICE] Recommended Max Static Size: $13333.33 per leg (80% utilization @ 5x)",
      "[ADVICE] Wallet: $10000.00 | Configured size ($160.00) is safe.",
      "[RECONCILE] Cancelled 0 open orders left on BTC/USDT:USDT and ETH/USDT:USDT.",
      "[BOOTSTRAP] No history dir found \u2014 cold start",
      "[WARNING] SHM unavailable \u2014 is Redede running? Waiting...",
      "",
      "Pairs Trader shutting down...",
      "Shutdown complete.",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(w.fx.leverage("BTCUSDT"), 5);
  EXPECT_EQ(w.fx.leverage("ETHUSDT"), 5);
  EXPECT_EQ(run.trader().wallet_advice, "Wallet: $10000.00 | Configured size ($160.00) is safe.");
}

TEST(TraderRun, WalletAdviceAndPreparationFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    double balance;
    std::optional<fake::Fault> fault;
    std::vector<std::string> lines;  // the start-up's exchange lines
    std::string advice;
  };
  const std::string btc_eth_margin[] = {"[MARGIN] Set 5x leverage for BTC/USDT:USDT",
                                        "[MARGIN] Set 5x leverage for ETH/USDT:USDT"};
  const auto with_margin = [&](std::vector<std::string> rest, const std::string& second = "ETH/USDT:USDT") {
    std::vector<std::string> l{btc_eth_margin[0], "[MARGIN] Set 5x leverage for " + second};
    l.insert(l.end(), rest.begin(), rest.end());
    return l;
  };
  const Case cases[] = {
      {"no balance: the oversize advice", {test::kBtc, test::kEth}, 0.0, std::nullopt,
       with_margin({"[WALLET] Detected USDT Balance: $0.00",
                    "[ADVICE] Recommended Max Static Size: $0.00 per leg (80% utilization @ 5x)",
                    "[WARNING] Wallet: $0.00 | Configured size ($160.00) EXCEEDS safe recommendation!"}),
       "?? Wallet: $0.00 | Configured size ($160.00) EXCEEDS safe recommendation!"},
      {"hedge 0.5: a third of the budget, exactly the notional", {test::kBtc, test::kEth}, 120.0, std::nullopt,
       with_margin({"[WALLET] Detected USDT Balance: $120.00",
                    "[ADVICE] Recommended Max Static Size: $160.00 per leg (80% utilization @ 5x)",
                    "[ADVICE] Wallet: $120.00 | Configured size ($160.00) is safe."}),
       "Wallet: $120.00 | Configured size ($160.00) is safe."},
      {"hedge 2.0: a third of the budget", {test::kBtc, "SOL/USDT:USDT"}, 119.0, std::nullopt,
       with_margin({"[WALLET] Detected USDT Balance: $119.00",
                    "[ADVICE] Recommended Max Static Size: $158.67 per leg (80% utilization @ 5x)",
                    "[WARNING] Wallet: $119.00 | Configured size ($160.00) EXCEEDS safe recommendation!"},
                   "SOL/USDT:USDT"),
       "?? Wallet: $119.00 | Configured size ($160.00) EXCEEDS safe recommendation!"},
      {"hedge 1.0 (no profile): half the budget", {"BNB/USDT:USDT", test::kEth}, 100.0, std::nullopt,
       {"[MARGIN] Set 5x leverage for BNB/USDT:USDT", "[MARGIN] Set 5x leverage for ETH/USDT:USDT",
        "[WALLET] Detected USDT Balance: $100.00",
        "[ADVICE] Recommended Max Static Size: $200.00 per leg (80% utilization @ 5x)",
        "[ADVICE] Wallet: $100.00 | Configured size ($160.00) is safe."},
       "Wallet: $100.00 | Configured size ($160.00) is safe."},
      {"balance unreadable: no advice", {test::kBtc, test::kEth}, 10000.0,
       fake::Fault{.method = "GET", .path = "/fapi/v3/account", .times = -1, .code = -2015,
                   .msg = "Invalid API-key, IP, or permissions for action."},
       with_margin({"[RECONCILE] Failed to fetch positions: "}), "No wallet data yet..."},
      {"leverage refused on leg A: the start-up goes on", {test::kBtc, test::kEth}, 10000.0,
       fake::Fault{.method = "POST", .path = "/fapi/v1/leverage", .code = -4028, .msg = "Leverage 5 is not valid"},
       {"[MARGIN] Could not set leverage for BTC/USDT:USDT (may already be 5x): ",
        "[MARGIN] Set 5x leverage for ETH/USDT:USDT", "[WALLET] Detected USDT Balance: $10000.00",
        "[ADVICE] Recommended Max Static Size: $13333.33 per leg (80% utilization @ 5x)",
        "[ADVICE] Wallet: $10000.00 | Configured size ($160.00) is safe."},
       "Wallet: $10000.00 | Configured size ($160.00) is safe."},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(0);
    w.fx.set_balance(c.balance);
    if (c.fault) w.fx.add_fault(*c.fault);
    CaptureSink out;
    Running run(w, exchange_cfg(c.symbols), w.options());
    run.started();
    const auto lines = startup_lines(unstamped_lines(out));
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << lines[i];
    EXPECT_EQ(run.trader().wallet_advice, c.advice) << c.name;
    run.stop();
  }
}

// A key the exchange refuses outright at the trader's first signed call
// (the leverage of leg A) ends the start with the exchange's reason, before
// the main loop: a trader that cannot sign would show "Scanning" while every
// order failed. A refusal of the leverage itself does not (above).
TEST(TraderRun, AKeyTheExchangeRefusesEndsTheStart) {
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;
    bool no_keys;
    std::string error;
  };
  const auto refused = [](int code, const char* msg) {
    return fake::Fault{.method = "POST", .path = "/fapi/v1/leverage", .times = -1, .http_status = 401, .code = code,
                       .msg = msg};
  };
  const Case cases[] = {
      {"an invalid key", refused(-2015, "Invalid API-key, IP, or permissions for action."), false,
       "the exchange refuses the API key: -2015 Invalid API-key, IP, or permissions for action."},
      {"a key of the wrong format", refused(-2014, "API-key format invalid."), false,
       "the exchange refuses the API key: -2014 API-key format invalid."},
      {"a secret that signs wrongly", refused(-1022, "Signature for this request is not valid."), false,
       "the exchange refuses the API key: -1022 Signature for this request is not valid."},
      {"no key at all", std::nullopt, true, "the exchange refuses the API key: "},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(0);
    if (c.fault) w.fx.add_fault(*c.fault);
    std::optional<test::ScopedEnv> no_key, no_secret;
    if (c.no_keys) {
      no_key.emplace("BINANCE_API_KEY", "");
      no_secret.emplace("BINANCE_API_SECRET", "");
    }
    CaptureSink out;
    Running run(w, exchange_cfg(), w.options());
    run.until([] { return false; }, std::chrono::minutes(1));  // to its end
    ASSERT_TRUE(run.done()) << c.name;
    ASSERT_TRUE(run.error()) << c.name;
    try {
      std::rethrow_exception(run.error());
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(w.requests("GET", "/fapi/v3/account").empty()) << c.name;
    EXPECT_EQ(run.trader().killer, nullptr) << c.name;
  }
}

// From waiting to trading: the wait warning every 30 s, the first prices,
// the status record every 5 s with the first heartbeat, a pass whose tick
// fails, the clock re-sync after 300 s, and the end on SIGTERM.
TEST(TraderRun, MainLoopPasses) {
  ExchangeWorld w;
  SharedMemoryManager market(true, w.world.market.name, 1 << 20, w.world.clock);
  SharedMemoryManager signals(false, w.world.signals.name, 1 << 16, w.world.clock);
  CaptureSink out;
  ErrCapture errors;
  Running run(w, exchange_cfg(), w.options());
  run.started();
  const auto warning = "[WARNING] SHM unavailable \u2014 is Redede running? Waiting...";

  // No record: one warning at once, then one every 30 s, nothing exported.
  run.for_(61s);
  EXPECT_EQ(count_prefix(unstamped_lines(out), warning), 3u);
  EXPECT_FALSE(signals.read());

  // A record as the recorder publishes it, stamped with the time of its
  // frame: now.
  const auto record = [&w](const std::string& mark_a) {
    return nlohmann::ordered_json::parse(R"({"ts": )" + py_repr(w.world.clock.wall()) +
                                         R"(, "marks": {"BTC/USDT:USDT": {"mark_price": )" + mark_a +
                                         R"(}, "ETH/USDT:USDT": {"mark_price": 3000.0}}, "books": {}})");
  };
  // `seconds` of a recorder that publishes a fresh record every second.
  const auto publishing = [&](const std::string& mark_a, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      market.write(record(mark_a));
      run.for_(1s);
    }
  };
  const double time_requests = static_cast<double>(w.requests("GET", "/fapi/v1/time").size());
  market.write(record("60060.0"));  // z about +1
  const double first_pass = w.world.clock.wall();
  ASSERT_TRUE(run.until([&] { return signals.read().has_value(); }, 5s));
  auto lines = unstamped_lines(out);
  EXPECT_TRUE(has_line(lines, "[LIVE] Marks flowing: BTC/USDT:USDT=$60060.00 | ETH/USDT:USDT=$3000.00"));
  EXPECT_TRUE(has_line(lines, "[\u2665 SCANNING] BTC/USDT:USDT=$60060.00 | ETH/USDT:USDT=$3000.00 | Z-Score=+1.00"));
  auto status = signals.read();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "SCANNING");
  EXPECT_EQ((*status)["mark_a"], 60060.0);
  const double first_export = (*status)["ts"].get<double>();
  EXPECT_GE(first_export, first_pass);

  // Exports every 5 s; no second heartbeat before 300 s.
  run.for_(4s);
  EXPECT_EQ((*signals.read())["ts"].get<double>(), first_export);
  run.for_(2s);
  EXPECT_GE((*signals.read())["ts"].get<double>(), first_export + 5.0);
  EXPECT_EQ(count_prefix(unstamped_lines(out), "[\u2665 "), 1u);

  // A record the tick cannot read: every pass reports it with its error
  // chain on standard error and goes on; the export keeps the last prices.
  market.write(record(R"("abc")"));
  run.for_(2s);
  lines = unstamped_lines(out);
  const auto loop_errors = count_prefix(lines, "Loop error: market snapshot: mark_price of BTC/USDT:USDT is not a number");
  EXPECT_GE(loop_errors, 2u);
  EXPECT_NE(errors.text().find("std::runtime_error: market snapshot: mark_price of BTC/USDT:USDT is not a number"),
            std::string::npos)
      << errors.text();
  EXPECT_FALSE(run.done());

  EXPECT_EQ(static_cast<double>(w.requests("GET", "/fapi/v1/time").size()), time_requests);
  publishing("60060.0", 300);
  // One re-sync of both legs, 300 s after the start-up; a second heartbeat.
  EXPECT_EQ(static_cast<double>(w.requests("GET", "/fapi/v1/time").size()), time_requests + 2);
  EXPECT_EQ(count_prefix(unstamped_lines(out), "[\u2665 SCANNING]"), 2u);
  EXPECT_EQ(count_prefix(unstamped_lines(out), "[LIVE] Marks flowing"), 1u);

  // A real SIGTERM: the pass completes, the loop ends, the shutdown runs.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(run_virtual(w.ioc, w.world.clock, [&] { return run.done(); }, 1h));
  lines = unstamped_lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutdown complete.");
  EXPECT_TRUE(has_line(lines, "Pairs Trader shutting down..."));
}

// A stored entry state is adopted at start-up and supervised from then on,
// valued at the hedge ratio it was opened at: a file from before the ratio
// was kept gives the base ratio. Opened at 2.0 (leg A 320, leg B 160) and
// valued at 0.5, the estimate would swap the legs and change its sign.
TEST(TraderRun, AdoptsAStoredSpreadAtItsHedgeRatio) {
  struct Case {
    const char* name;
    std::string hedge_key;
    double hedge;
  };
  const Case cases[] = {{"a file without the ratio: the base ratio", "", 0.5},
                        {"the ratio it was opened at", R"(, "hedge_ratio": 2.0)", 2.0}};
  for (const auto& c : cases) {
    ExchangeWorld w;
    write_long_entry_state(c.hedge_key);
    // The spread the file describes is held on the exchange: supervised
    // without market data, its legs are read.
    w.fx.set_position("BTCUSDT", 0.002, 59730.61);
    w.fx.set_position("ETHUSDT", -0.106, 3000.0);
    const AnswersNo input;
    CaptureSink out;
    Running run(w, exchange_cfg(), input.options(w));
    run.started();
    PairsTrader& t = run.trader();
    EXPECT_TRUE(t.open_position) << c.name;
    EXPECT_EQ(t.position_direction, 1) << c.name;
    EXPECT_DOUBLE_EQ(t.HEDGE_RATIO, c.hedge) << c.name;
    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, "[RECONCILE] Restored entry state from disk: mean=2.995732, std=0.001000, entryZ=-4.50"))
        << c.name;
    EXPECT_TRUE(has_line(lines, "[BOOTSTRAP] Auto-adopted open position from disk.")) << c.name;

    // Leg A up 1 %, leg B up 1.5 %.
    const double a = 60330.0, b = 3045.0;
    const double na = c.hedge < 1.0 ? 160.0 : 160.0 * c.hedge, nb = c.hedge < 1.0 ? 160.0 / c.hedge : 160.0;
    const double expected = (a - 59730.61) * (na / 59730.61) + (3000.0 - b) * (nb / 3000.0) - (na + nb) * 0.0004;
    const TraderStatus status = t._build_status(a, b, w.world.clock.wall());
    EXPECT_EQ(status.status, "IN SPREAD") << c.name;
    EXPECT_NEAR(status.estimated_pnl, expected, 1e-9) << c.name;
    EXPECT_EQ(status.estimated_pnl > 0.0, c.hedge == 2.0) << c.name;

    run.stop();
    EXPECT_NE(out.text().find("] [SHUTDOWN] Positions LEFT OPEN on exchange. Bot state cleared.\n"), std::string::npos)
        << c.name;
    EXPECT_TRUE(std::filesystem::exists(PairsTrader::ENTRY_STATE_FILE)) << c.name;
  }
}

// A trader ended during its entry (SIGKILL) leaves its limit orders resting:
// the next one cancels every open order on both legs before it adopts the
// saved state, and says how many. One that cannot be cancelled is said so,
// and the 60-s checks try again.
TEST(TraderRun, LeftoverOrdersAreCancelledBeforeAdoption) {
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;
    std::string line;
    std::size_t resting;  // orders left after the start-up
  };
  const Case cases[] = {
      {"both cancelled", std::nullopt, "[RECONCILE] Cancelled 2 open orders left on BTC/USDT:USDT and ETH/USDT:USDT.",
       0},
      {"leg B's cancel refused",
       fake::Fault{.method = "DELETE", .path = "/fapi/v1/allOpenOrders", .params = {{"symbol", "ETHUSDT"}},
                   .times = -1, .http_status = 503, .code = -1001, .msg = "Internal error."},
       "[RECONCILE] Cancelled 1 open order left on BTC/USDT:USDT and ETH/USDT:USDT; ETH/USDT:USDT not confirmed.", 1},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    // The killed trader's entry: a limit buy on leg A and a limit sell on
    // leg B, both resting.
    w.rest_order(test::kBtc, "buy", 0.002, 50000.0);
    w.rest_order(test::kEth, "sell", 0.106, 3500.0);
    ASSERT_EQ(w.fx.open_orders().size(), 2u) << c.name;
    write_long_entry_state();
    if (c.fault) w.fx.add_fault(*c.fault);
    const AnswersNo input;
    CaptureSink out;
    Running run(w, exchange_cfg(), input.options(w));
    run.started();
    const auto lines = unstamped_lines(out);
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    ASSERT_TRUE(has_line(lines, c.line)) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_LT(at(c.line), at("[BOOTSTRAP] Auto-adopted open position from disk.")) << c.name;
    EXPECT_EQ(count_prefix(lines, "[RECONCILE] Cancelled"), 1u) << c.name;
    EXPECT_EQ(w.fx.open_orders().size(), c.resting) << c.name;
    EXPECT_EQ(run.trader()._stale_order_legs.size(), c.resting) << c.name;
    w.fx.clear_faults();
    run.stop();
  }
}

// A trader ended after it saved its entry state and sent its orders, before
// the fills were confirmed, leaves that state pending. The next one settles
// it against what the legs hold, after the leftover orders are cancelled:
// both legs flat is no spread (one line, no journal row, no MANUAL_CLOSE
// later); fills are completed and journaled as an entry, or unwound.
// A start finds an entry whose fills were never confirmed. What its orders
// executed (asked by their client order ids) is what the legs hold; a
// position read is believed when it shows that, or, for a file from before
// the ids were kept, when a second read says the same: one empty answer is
// no flat legs. A leg short of its fills is topped up at market only from
// what its orders executed, never from a read alone.
TEST(TraderRun, APendingEntryIsSettledAtStart) {
  struct Case {
    const char* name;
    double btc, eth;  // what the earlier entry's orders executed on each leg
    bool ids;         // the file names the entry's orders
    std::optional<fake::Fault> fault;
    std::string line;  // the settling line, by its start
    bool adopted;
    double held_a, held_b;  // on the exchange afterwards
  };
  const fake::Fault eth_top_up_refused{.method = "POST", .path = "/fapi/v1/order",
                                       .params = {{"symbol", "ETHUSDT"}, {"type", "MARKET"}}, .times = -1,
                                       .code = -2019, .msg = "Margin is insufficient."};
  // One moment's empty answer, for both legs' reads.
  const fake::Fault one_empty_answer{.method = "GET", .path = "/fapi/v3/positionRisk", .times = 2,
                                     .http_status = 200, .raw_body = "[]"};
  const std::string completing =
      "[RECONCILE] An entry ended before its fills were confirmed: BTC/USDT:USDT holds 0.002 and ETH/USDT:USDT "
      "holds -0.106. Completing it.";
  const std::string unwound = "[ERROR] Entry execution aborted: one leg was not filled, both legs unwound. Reverting state.";
  const Case cases[] = {
      {"both legs flat: cleared, nothing journaled", 0.0, 0.0, true, std::nullopt,
       "[RECONCILE] An entry ended before any fill: both legs are flat, no spread was entered. Entry state cleared.",
       false, 0.0, 0.0},
      {"both legs filled: journaled as the entry", 0.002, -0.106, true, std::nullopt, completing, true, 0.002, -0.106},
      {"both legs filled, one empty answer: journaled", 0.002, -0.106, true, one_empty_answer, completing, true, 0.002,
       -0.106},
      {"an older file, both legs filled, one empty answer: journaled", 0.002, -0.106, false, one_empty_answer,
       completing, true, 0.002, -0.106},
      {"leg B empty: topped up, journaled", 0.002, 0.0, true, std::nullopt,
       "[RECONCILE] An entry ended before its fills were confirmed: BTC/USDT:USDT holds 0.002. Completing it.", true,
       0.002, -0.106},
      {"leg B empty, its top-up refused: unwound", 0.002, 0.0, true, eth_top_up_refused, unwound, false, 0.0, 0.0},
      {"an older file, leg B empty: nothing topped up on a read alone, unwound", 0.002, 0.0, false, std::nullopt,
       "[EXEC] What the entry's orders executed is not known: nothing is topped up on a position read alone.", false,
       0.0, 0.0},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    w.fx.set_book("BTCUSDT", {{59600.0, 1.0}}, {{59700.0, 1.0}});
    w.fx.set_book("ETHUSDT", {{3000.0, 1.0}}, {{3001.0, 1.0}});
    // The earlier trader's orders; one that executed nothing never arrived.
    if (c.btc != 0.0) w.executed_order(test::kBtc, "buy", c.btc, "entryA1");
    if (c.eth != 0.0) w.executed_order(test::kEth, "sell", -c.eth, "entryB1");
    if (c.fault) w.fx.add_fault(*c.fault);
    write_long_entry_state(std::string(R"(, "hedge_ratio": 0.5, "qty_a": 0.002, "qty_b": -0.106, "entry_pending": true)") +
                           (c.ids ? R"(, "orders_a": ["entryA1"], "orders_b": ["entryB1"])" : ""));
    const AnswersNo input;
    CaptureSink out;
    Running run(w, exchange_cfg(), input.options(w));
    run.started();
    PairsTrader& t = run.trader();
    const auto lines = unstamped_lines(out);
    EXPECT_EQ(count_prefix(lines, c.line), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(t.open_position, c.adopted) << c.name;
    EXPECT_EQ(has_line(lines, "[BOOTSTRAP] Auto-adopted open position from disk."), c.adopted) << c.name;
    EXPECT_EQ(t._build_status(59730.61, 3000.0, w.world.clock.wall()).status, c.adopted ? "IN SPREAD" : "SCANNING")
        << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, c.held_a) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, c.held_b) << c.name;
    EXPECT_EQ(std::filesystem::exists(PairsTrader::ENTRY_STATE_FILE), c.adopted) << c.name;
    std::vector<std::string> rows;
    {
      std::istringstream in(test::read_text("data/trades_pairs.csv"));
      std::string row;
      std::getline(in, row);
      while (std::getline(in, row)) rows.push_back(row);
    }
    if (c.adopted) {
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_NE(rows[0].find(",ENTRY_LONG_SPREAD,59730.6100,3000.0000,-4.5000,0.000000"), std::string::npos)
          << c.name << ": " << rows[0];
      EXPECT_TRUE(t.held_legs.confirmed()) << c.name;
      EXPECT_EQ(t.held_legs.qty, (LegQuantities{c.held_a, c.held_b})) << c.name;
    } else {
      EXPECT_TRUE(rows.empty()) << c.name;
    }
    w.fx.clear_faults();
    run.stop();
  }
}

// A trader ended during its entry (killed in the 5-s rest) leaves its entry
// state on disk as pending, with its orders' ids. The orders fill after it
// ended; the next start asks what they executed and settles the entry,
// journaled once, instead of taking what the entry aimed for as held.
TEST(TraderRun, AnEntryEndedMidwayIsSettledByTheNextStart) {
  ExchangeWorld w;
  w.quiet_books();  // the limit orders rest
  test::MarketFeed feed(w);
  feed.publish(test::kEntryA, test::kLegB);
  std::string left;  // the entry-state file while the orders rest: what a kill leaves
  {
    const AnswersNo input;
    CaptureSink quiet;
    Running first(w, exchange_cfg(), input.options(w));
    ASSERT_TRUE(first.until([&] { return w.fx.open_orders().size() == 2; }, std::chrono::minutes(1)));
    left = test::read_text(PairsTrader::ENTRY_STATE_FILE);
    // They fill; this trader goes on to the end of its entry and is stopped
    // keeping the spread: the exchange then holds what the killed one's
    // orders filled.
    test::fill_resting_orders(w);
    ASSERT_TRUE(first.until([&] { return first.trader().held_legs.confirmed(); }, std::chrono::minutes(1)));
    first.stop();
  }
  const auto saved = nlohmann::ordered_json::parse(left);
  EXPECT_EQ(saved.value("entry_pending", false), true) << left;
  ASSERT_TRUE(saved.contains("orders_a") && saved.contains("orders_b")) << left;
  EXPECT_EQ(saved["orders_a"].size(), 1u) << left;
  EXPECT_EQ(saved["orders_b"].size(), 1u) << left;
  test::write_text(PairsTrader::ENTRY_STATE_FILE, left);
  test::write_text("data/trades_pairs.csv", "timestamp,pair,action,sym_a_price,sym_b_price,z_score,pnl\r\n");
  w.fx.clear_requests();

  const AnswersNo input;
  CaptureSink out;
  Running next(w, exchange_cfg(), input.options(w));
  next.started();
  const auto lines = unstamped_lines(out);
  EXPECT_TRUE(has_line(lines, "[RECONCILE] An entry ended before its fills were confirmed: BTC/USDT:USDT holds 0.002 "
                              "and ETH/USDT:USDT holds -0.106. Completing it."))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_line(lines, "[BOOTSTRAP] Auto-adopted open position from disk."));
  EXPECT_TRUE(next.trader().held_legs.confirmed());
  EXPECT_EQ(next.trader().held_legs.qty, (LegQuantities{0.002, -0.106}));
  EXPECT_TRUE(w.orders().empty());
  ASSERT_EQ(w.journal_rows().size(), 1u);
  EXPECT_EQ(w.journal_rows()[0].rfind(test::kPair + ",ENTRY_LONG_SPREAD,", 0), 0u) << w.journal_rows()[0];
  next.stop();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The module's entry picks "user_settings.yaml" when it exists, else
// "velmora.yaml", else the defaults.
TEST(TraderMain, SettingsFileChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> user_settings, velmora;
    std::string pair;
  };
  const std::string bnb_eth = "symbols:\n  - BNB/USDT:USDT\n  - ETH/USDT:USDT\n";
  const std::string btc_sol = "symbols:\n  - BTC/USDT:USDT\n  - SOL/USDT:USDT\n";
  const Case cases[] = {
      {"neither file: the default pair", std::nullopt, std::nullopt, "BTC/USDT:USDT vs ETH/USDT:USDT"},
      {"velmora.yaml alone", std::nullopt, bnb_eth, "BNB/USDT:USDT vs ETH/USDT:USDT"},
      {"user_settings.yaml wins", btc_sol, bnb_eth, "BTC/USDT:USDT vs SOL/USDT:USDT"},
  };
  for (const auto& c : cases) {
    ExchangeWorld w(0);
    if (c.user_settings) test::write_text("user_settings.yaml", *c.user_settings);
    if (c.velmora) test::write_text("velmora.yaml", *c.velmora);
    CaptureSink out;
    bool done = false;
    std::exception_ptr error;
    net::co_spawn(w.ioc, trader_pairs::main(w.options()), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    const auto waiting = [&] { return out.text().find("SHM unavailable") != std::string::npos; };
    ASSERT_TRUE(run_virtual(w.ioc, w.world.clock, [&] { return done || waiting(); }, 1h)) << c.name;
    ASSERT_FALSE(done) << c.name;
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(run_virtual(w.ioc, w.world.clock, [&] { return done; }, 1h)) << c.name;
    EXPECT_FALSE(error) << c.name;
    const auto lines = unstamped_lines(out);
    EXPECT_TRUE(has_line(lines, "  Pair: " + c.pair)) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "Shutdown complete.") << c.name;
  }
}

}  // namespace
}  // namespace orvane
