// The exchange adapter and manager against the fake exchange on loopback,
// in virtual time.

#include "infrastructure/exchange_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <regex>

#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::CaptureSink;
using test::run_async;

constexpr double kWall = 1750000000.0;

// The key and secret are copied from the fake exchange's own settings, so the client and the
// exchange hold the same pair.
BotConfig config_for(const fake::FakeExchange& fx) {
  test::TempDir dir(true);
  BotConfig cfg = load_cfg("none.yaml");
  cfg.api_key = fx.config().api_key;
  cfg.api_secret = fx.config().api_secret;
  return cfg;
}

// The printed lines without their time stamps.
std::vector<std::string> unstamped(const CaptureSink& out) {
  // The pattern is anchored at the line start and compiled once. "[2025-06-15T15:06:40Z] Fees for
  // X" becomes "Fees for X", and a line without a stamp passes through unchanged.
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");
  std::vector<std::string> lines;
  for (const auto& l : out.lines()) lines.push_back(std::regex_replace(l, stamp, ""));
  return lines;
}

// Shared setup: a fake exchange on loopback, a virtual clock that both sides read, and a manager
// built on first use. A test changes the fake's state or adds faults, drives one coroutine at a
// time with run(), then checks the printed lines, the request log and the adapter's fields.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    // Virtual time stands still while a request is on the network.
    clock.hold_during_io(true);
    // The exchange keeps the test's virtual time.
    fx.set_clock([this] { return clock.shared_wall(); });
    // The server is started before its URL is read. The URL has to be in endpoints before the
    // first adapter() call, because that call builds the manager from it.
    fx.start();
    endpoints.fapi_url = fx.base_url();
  }

  // Coroutines a failed test left behind finish before the adapters go.
  ~AdapterTest() override {
    // manager_ is null when a test never asked for an adapter. Closing the clients first makes
    // pending network work end. The loop then wakes one virtual sleeper at a time and runs what
    // became ready, until no sleeper is left.
    if (manager_)
      for (auto& [sym, a] : manager_->adapters) a->exchange->close();
    while (clock.wake_next()) ioc.poll();
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart. The 100 ms are real time, for socket handlers that are still finishing.
    ioc.restart();
    ioc.run_for(100ms);
  }

  ExchangeManager& manager() {
    // Building on first use lets a test change the environment, cfg or endpoints beforehand. Later
    // calls return the same manager, so such changes no longer affect how it was constructed.
    if (!manager_) manager_ = std::make_unique<ExchangeManager>(cfg, ioc.get_executor(), clock, endpoints);
    return *manager_;
  }
  BinanceAdapter& adapter(const std::string& symbol) { return manager().get_adapter(symbol); }

  // Drives the task to its end on the test's io_context and virtual clock, and returns its result.
  // What the task throws comes out here, which the EXPECT_THROW checks rely on.
  template <class T>
  T run(net::awaitable<T> task) {
    return run_async(ioc, clock, std::move(task));
  }

  // Only new-order posts, in the order the fake logged them. Preparation, cancel and price
  // requests are left out, so a test can count orders without knowing what else was sent.
  std::vector<fake::LoggedRequest> orders() const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : fx.requests())
      if (r.method == "POST" && r.path == "/fapi/v1/order") out.push_back(r);
    return out;
  }

  // Declaration order matters from here on. The key variables are unset before anything else is
  // built, fx must exist before cfg reads its key, and manager_ comes last so that it is destroyed
  // first, while the clock and io_context it was given still live.
  test::ScopedEnv no_key{"BINANCE_API_KEY", std::nullopt};
  test::ScopedEnv no_secret{"BINANCE_API_SECRET", std::nullopt};
  VirtualClock clock{kWall};
  fake::FakeExchange fx;
  BotConfig cfg = config_for(fx);
  exchange::Endpoints endpoints = exchange::Endpoints::defaults();
  net::io_context ioc;
  std::unique_ptr<ExchangeManager> manager_;
};

// What the one-time preparation learns and prints per symbol: minimums from
// the market (the settings' own minimum wins when higher), fees, leverage.
TEST_F(AdapterTest, InitLearnsMinimumsAndFeesOnce) {
  struct Case {
    const char* symbol;
    double min_notional;
    std::optional<double> min_qty;
    std::vector<std::string> lines;
  };
  // ETH shows the settings' minimum winning: the market says 20.0, the settings 21.0, so 21.0 is
  // used. For BTC the market's 100.0 is the higher one and stays.
  const Case cases[] = {
      {"BTC/USDT:USDT", 100.0, 0.001,
       {"[INIT] BTC/USDT:USDT Min Notional set to 100.0 (API: 100.0)",
        "[INIT] BTC/USDT:USDT Min Qty set to 0.001 (from market info)",
        "Fees for BTC/USDT:USDT: Maker=0.00020 Taker=0.00040"}},
      {"ETH/USDT:USDT", 21.0, 0.001,
       {"[INIT] ETH/USDT:USDT Min Notional set to 21.0 (API: 20.0)",
        "[INIT] ETH/USDT:USDT Min Qty set to 0.001 (from market info)",
        "Fees for ETH/USDT:USDT: Maker=0.00020 Taker=0.00040"}},
      {"SOL/USDT:USDT", 6.0, 1.0,
       {"[INIT] SOL/USDT:USDT Min Notional set to 6.0 (API: 5.0)",
        "[INIT] SOL/USDT:USDT Min Qty set to 1.0 (from market info)",
        "Fees for SOL/USDT:USDT: Maker=0.00020 Taker=0.00040"}},
  };
  for (const auto& c : cases) {
    CaptureSink out;
    BinanceAdapter& a = adapter(c.symbol);
    run(a.init());
    EXPECT_EQ(a.min_notional, c.min_notional) << c.symbol;
    EXPECT_EQ(a.min_qty, c.min_qty) << c.symbol;
    EXPECT_EQ(unstamped(out), c.lines) << c.symbol;
    // The fake keeps leverage under the exchange's own id, so the symbol is converted before
    // asking.
    EXPECT_EQ(fx.leverage(exchange::perpetual_id(c.symbol)), 5) << c.symbol;
    const auto requests = fx.requests().size();
    run(a.init());  // prepared: no request, no line
    EXPECT_EQ(fx.requests().size(), requests) << c.symbol;
  }
}

TEST_F(AdapterTest, InitFailuresAreReportedAndItStillCompletes) {
  // A symbol the exchange does not know: leverage refused, no market
  // limits, and the fees of ETH/USDT:USDT stand in for its own.
  CaptureSink out;
  BinanceAdapter& a = adapter("XRP/USDT:USDT");
  run(a.init());
  // Refused leverage does not stop the preparation; the adapter still counts as prepared.
  EXPECT_TRUE(a.inited());
  const auto lines = unstamped(out);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 matches only at the start, so this is a prefix test. The error text
  // after the prefix is left open.
  EXPECT_EQ(lines[0].rfind("[INIT] Set Leverage failed for XRP/USDT:USDT: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Fees for XRP/USDT:USDT: Maker=0.00020 Taker=0.00040");
  // Without market limits the minimum notional is 5.0 and the minimum quantity stays empty, rather
  // than becoming 0.
  EXPECT_EQ(a.min_notional, 5.0);
  EXPECT_FALSE(a.min_qty);

  // The fee query failing leaves the defaults and says so.
  CaptureSink out2;
  fx.add_fault({.path = "/fapi/v1/accountConfig", .http_status = 503, .code = -1001, .msg = "Internal error."});
  BinanceAdapter& b = adapter("BNB/USDT:USDT");
  run(b.init());
  const auto lines2 = unstamped(out2);
  ASSERT_FALSE(lines2.empty());
  // Only the last line is checked, since other preparation lines may come before the fee query.
  EXPECT_EQ(lines2.back().rfind("Fee fetch failed for BNB/USDT:USDT: ", 0), 0u) << lines2.back();
  EXPECT_EQ(b.maker_fee, 0.0002);
  EXPECT_EQ(b.taker_fee, 0.0004);
}

TEST_F(AdapterTest, HedgeModeIsReportedAtInit) {
  fx.set_hedge_mode(true);
  CaptureSink out;
  run(adapter("BTC/USDT:USDT").init());
  const auto lines = unstamped(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("[INIT] WARNING: the account is in hedge (dual-side) position mode"), std::string::npos)
      << lines.back();
}

// place_order on SOL/USDT:USDT (minimum 6.0 USDT, step 1, tick 0.01, mark
// 150): what is sent, what is skipped, what is printed.
TEST_F(AdapterTest, PlaceOrderRules) {
  // One call of place_order and all that can be seen of it: the return value (1 sent, 0 not sent),
  // the request parameters and the printed line.
  struct Case {
    const char* name;
    std::string side;
    double price;
    double qty;
    PlaceOrderOptions options;
    int result;
    // Parameters of the order request; nullopt: no request at all.
    std::optional<std::vector<std::pair<std::string, std::string>>> sent;
    std::optional<std::string> debug_line;
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // Notional is price times quantity. For a plain limit order 6.0 * 1 meets the minimum of 6.0,
  // while 5.99 * 1 is skipped with result 0; reduce-only passes even at 0.5. The debug line
  // appears in the rows with a notional above 0 and below 21 that are sent (0.5, 6, 10), and not
  // at 0, 21 or 150.
  const Case cases[] = {
      {"limit exactly at the minimum is sent", "buy", 6.0, 1.0, {}, 1,
       P{{"type", "LIMIT"}, {"side", "BUY"}, {"quantity", "1"}, {"price", "6"}, {"timeInForce", "GTC"},
         {"reduceOnly", "false"}},
       "[DEBUG] Placing Order SOL/USDT:USDT buy 1.0 @ 6.0 = 6.00 (Min: 6.0)"},
      {"limit just below the minimum is skipped silently", "buy", 5.99, 1.0, {}, 0, std::nullopt, std::nullopt},
      {"reduce-only limit far below the minimum is sent", "sell", 0.5, 1.0, {.reduce_only = true}, 1,
       P{{"type", "LIMIT"}, {"side", "SELL"}, {"price", "0.5"}, {"timeInForce", "GTC"}, {"reduceOnly", "true"}},
       "[DEBUG] Placing Order SOL/USDT:USDT sell 1.0 @ 0.5 = 0.50 (Min: 6.0)"},
      {"market order carries no price or time in force", "buy", 150.0, 1.0, {.order_type = "market"}, 1,
       P{{"type", "MARKET"}, {"side", "BUY"}, {"quantity", "1"}, {"reduceOnly", "false"}}, std::nullopt},
      {"small market order prints the debug line", "buy", 10.0, 1.0, {.order_type = "market"}, 1,
       P{{"type", "MARKET"}, {"quantity", "1"}}, "[DEBUG] Placing Order SOL/USDT:USDT buy 1.0 @ 10.0 = 10.00 (Min: 6.0)"},
      {"market order without a price prints nothing", "sell", 0.0, 1.0, {.reduce_only = true, .order_type = "market"},
       1, P{{"type", "MARKET"}, {"side", "SELL"}, {"reduceOnly", "true"}}, std::nullopt},
      {"notional of exactly 21 prints no debug line", "buy", 21.0, 1.0, {}, 1, P{{"price", "21"}}, std::nullopt},
  };
  BinanceAdapter& a = adapter("SOL/USDT:USDT");
  run(a.init());
  for (const auto& c : cases) {
    // Set again for each case, because an order of the previous case may have changed the
    // position.
    fx.set_position("SOLUSDT", 5.0, 150.0);  // something to reduce
    // Drops the preparation's requests and those of the previous case, so orders() holds this
    // case's order alone.
    fx.clear_requests();
    CaptureSink out;
    EXPECT_EQ(run(a.place_order(c.side, c.price, c.qty, c.options)), c.result) << c.name;
    const auto sent = orders();
    if (!c.sent) {
      EXPECT_TRUE(sent.empty()) << c.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      // Only the listed parameters are compared, so a row may name just those it is about.
      // Parameters that must be absent need the separate check below.
      for (const auto& [k, v] : *c.sent) EXPECT_EQ(sent[0].param(k), v) << c.name << ": " << k;
      if (c.options.order_type == "market") {
        EXPECT_FALSE(sent[0].param("price")) << c.name;
        EXPECT_FALSE(sent[0].param("timeInForce")) << c.name;
      }
      EXPECT_EQ(sent[0].param("symbol"), "SOLUSDT") << c.name;
      ASSERT_TRUE(sent[0].param("newClientOrderId")) << c.name;
    }
    const auto lines = unstamped(out);
    if (c.debug_line) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], *c.debug_line) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
    // Holds for the skipped order too: staying below the minimum is not a failure and starts no
    // back-off.
    EXPECT_FALSE(a.should_backoff()) << c.name;
  }
}

TEST_F(AdapterTest, FailedOrderPrintsItsKindAndBacksOff) {
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  fx.add_fault({.path = "/fapi/v1/order", .code = -2019, .msg = "Margin is insufficient."});
  CaptureSink out;
  EXPECT_EQ(run(a.place_order("buy", 3000.0, 0.01)), 0);
  const auto lines = unstamped(out);
  // The adapter was not prepared before, so place_order prepares it first and those lines come
  // ahead of the failure. That is why the last line is the one checked.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Order failed: InsufficientFunds('", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("Margin is insufficient."), std::string::npos);
  EXPECT_TRUE(a.should_backoff());
  // Exact equality works because virtual time stands still during requests: the clock still shows
  // the moment of the failure.
  EXPECT_DOUBLE_EQ(a.backoff_until(), clock.wall() + 8.0);
  // The back-off ends exactly at 8 s: after 7999 ms it is still on, and one millisecond later it
  // is over.
  clock.advance(ioc, 7999ms);
  EXPECT_TRUE(a.should_backoff());
  clock.advance(ioc, 1ms);
  EXPECT_FALSE(a.should_backoff());
  // The back-off refuses nothing: the next order goes out.
  EXPECT_EQ(run(a.place_order("buy", 3000.0, 0.01)), 1);
}

TEST_F(AdapterTest, MarketLoadingFailureFailsTheOrderAndIsRetried) {
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  // Two faults for two passes: each order attempt asks for the markets once and uses up one of
  // them. The order after the loop then gets a real answer.
  fx.add_fault({.path = "/fapi/v1/exchangeInfo", .times = 2, .http_status = 503, .code = -1001, .msg = "busy"});
  for (int i = 0; i < 2; ++i) {
    CaptureSink out;
    EXPECT_EQ(run(a.place_order("buy", 3000.0, 0.01)), 0);
    // A failed market load must leave the adapter unprepared, or the next order would go on
    // without the market's limits.
    EXPECT_FALSE(a.inited());
    ASSERT_EQ(unstamped(out).size(), 1u);
    EXPECT_EQ(unstamped(out)[0].rfind("Order failed: ExchangeNotAvailable(", 0), 0u) << unstamped(out)[0];
  }
  // Both attempts failed before anything was posted, so no order can have reached the exchange.
  EXPECT_TRUE(orders().empty());
  CaptureSink out;
  EXPECT_EQ(run(a.place_order("buy", 3000.0, 0.01)), 1);
  EXPECT_TRUE(a.inited());
  EXPECT_EQ(a.min_notional, 21.0);
}

TEST_F(AdapterTest, CancelAllReportsWithoutThrowing) {
  BinanceAdapter& a = adapter("BTC/USDT:USDT");
  EXPECT_TRUE(run(a.cancel_all()));
  fx.add_fault({.path = "/fapi/v1/allOpenOrders", .http_status = 503, .code = -1001, .msg = "busy"});
  CaptureSink out;
  EXPECT_FALSE(run(a.cancel_all()));
  ASSERT_EQ(unstamped(out).size(), 1u);
  EXPECT_EQ(unstamped(out)[0].rfind("cancel_all failed for BTC/USDT:USDT: ", 0), 0u);
  // A failed cancel backs off for 5 s, shorter than the 8 s after a failed order.
  EXPECT_DOUBLE_EQ(a.backoff_until(), clock.wall() + 5.0);

  CaptureSink out2;
  run(a.cancel_order("12345"));  // unknown order: a warning, no back-off change
  ASSERT_EQ(unstamped(out2).size(), 1u);
  EXPECT_EQ(unstamped(out2)[0].rfind("[WARN] Cancel failed 12345: ", 0), 0u);
}

TEST_F(AdapterTest, FetchPositionGivesTheFirstRecordOrNothing) {
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  // The exchange lists only symbols with a position or open orders.
  EXPECT_FALSE(run(a.fetch_position()));
  // A negative amount is a short position. The record names the side in words, and signed_size
  // gives the sign back: -0.25.
  fx.set_position("ETHUSDT", -0.25, 3100.0);
  const auto open = run(a.fetch_position());
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["side"], "short");
  EXPECT_EQ(exchange::signed_size(*open), -0.25);
  EXPECT_EQ((*open)["entryPrice"].get<double>(), 3100.0);
  fx.add_fault({.path = "/fapi/v3/positionRisk", .http_status = 503, .code = -1001, .msg = "busy"});
  // Unlike cancel_all, this passes the error on, so a caller can tell a failed query from having
  // no position.
  EXPECT_THROW(run(a.fetch_position()), exchange::ExchangeNotAvailable);
}

// The exchange's price of a symbol: the mark price, else the ticker's last
// price; neither one: the error reaches the caller.
TEST_F(AdapterTest, FetchPriceTakesTheMarkElseTheLastPrice) {
  // With times = -1 the fault does not run out, so it holds however often the adapter asks, until
  // clear_faults.
  const fake::Fault no_mark{.path = "/fapi/v1/premiumIndex", .times = -1, .http_status = 503, .code = -1001,
                            .msg = "busy"};
  const fake::Fault no_ticker{.path = "/fapi/v1/ticker/24hr", .times = -1, .http_status = 503, .code = -1001,
                              .msg = "busy"};
  struct Case {
    const char* name;
    std::vector<fake::Fault> faults;
    double mark;
    std::optional<double> price;  // nothing: it throws
  };
  const Case cases[] = {
      {"the mark price", {}, 3012.34, 3012.34},
      {"no mark answer: the last price", {no_mark}, 3012.34, 2999.5},
      {"a mark of 0: the last price", {}, 0.0, 2999.5},
      {"neither answers", {no_mark, no_ticker}, 3012.34, std::nullopt},
  };
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  for (const auto& c : cases) {
    // Lasting faults of the previous row would otherwise still apply to this one.
    fx.clear_faults();
    for (const auto& f : c.faults) fx.add_fault(f);
    fx.set_mark("ETHUSDT", c.mark);
    // The last price differs from both marks, so the result shows which source was used.
    fx.set_last_price("ETHUSDT", 2999.5);
    if (c.price)
      EXPECT_DOUBLE_EQ(run(a.fetch_price()), *c.price) << c.name;
    else
      EXPECT_THROW(run(a.fetch_price()), exchange::ExchangeNotAvailable) << c.name;
  }
}

// Drift lines by size (local minus server time; the fake's clock is skewed).
TEST_F(AdapterTest, SyncTimeDriftThresholds) {
  struct Case {
    std::int64_t server_ahead_ms;
    std::optional<std::string> line;
  };
  // The sign turns round: a server 501 ms behind (-501) is a drift of +501. Up to 500 ms either
  // way nothing is printed, up to 2000 ms it is a plain drift, and from 2001 ms it is called
  // large.
  const Case cases[] = {
      {-500, std::nullopt},
      {-501, "[TIME SYNC] Clock drift: +501ms. Auto-corrected."},
      {-2000, "[TIME SYNC] Clock drift: +2000ms. Auto-corrected."},
      {2001, "[TIME SYNC] LARGE drift: -2001ms. Auto-corrected."},
      {612, "[TIME SYNC] Clock drift: -612ms. Auto-corrected."},
  };
  BinanceAdapter& a = adapter("BTC/USDT:USDT");
  for (const auto& c : cases) {
    fx.set_time_skew_ms(c.server_ahead_ms);
    CaptureSink out;
    run(a.sync_time());
    const auto lines = unstamped(out);
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.server_ahead_ms;
      EXPECT_EQ(lines[0], *c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << c.server_ahead_ms;
    }
  }
}

TEST_F(AdapterTest, SyncTimeRetriesOnceAfterOneSecondAndStaysSilent) {
  BinanceAdapter& a = adapter("BTC/USDT:USDT");
  struct Case {
    int failures;
    std::size_t requests;
    double seconds;
  };
  // Both rows make two requests one second apart. With one failure the second try succeeds; with
  // two the call gives up without a third try and without throwing.
  const Case cases[] = {{1, 2, 1.0}, {2, 2, 1.0}};
  for (const auto& c : cases) {
    fx.clear_requests();
    // A skew of 3 s makes every successful sync print a line, so the line count below tells
    // success (1) from giving up (0).
    fx.set_time_skew_ms(-3000);
    fx.add_fault({.path = "/fapi/v1/time", .times = c.failures, .http_status = 503, .code = -1001, .msg = "busy"});
    CaptureSink out;
    const double start = clock.wall();
    run(a.sync_time());
    EXPECT_EQ(fx.requests().size(), c.requests);
    // The wait is virtual, and requests add nothing to it, so the difference is exactly the pause
    // between the two tries.
    EXPECT_DOUBLE_EQ(clock.wall() - start, c.seconds);
    EXPECT_EQ(unstamped(out).size(), c.failures == 1 ? 1u : 0u);
    fx.clear_faults();
  }
  // The client's own time-out is untouched: a slow order still gets 20 s.
  EXPECT_EQ(a.exchange->options().timeout, 20000ms);
}

// The order lock serialises one adapter's orders, not two adapters'; a
// cancelled order releases it.
TEST_F(AdapterTest, OrderLockPerAdapterAndReleasedOnCancellation) {
  BinanceAdapter& eth = adapter("ETH/USDT:USDT");
  BinanceAdapter& btc = adapter("BTC/USDT:USDT");
  // Both adapters are prepared beforehand, so the timing below covers the orders alone.
  run(eth.init());
  run(btc.init());
  fx.clear_requests();
  // Every order is held 200 ms by the exchange.
  fx.add_fault({.method = "POST", .path = "/fapi/v1/order", .times = -1, .delay = 200ms, .pass_through = true});

  int done = 0;
  std::vector<int> connections;
  // The coroutine reaches done through this lambda object, so the lambda has to be a named local
  // that outlives the spawned tasks. The price is a parameter and is kept in each coroutine's own
  // frame.
  auto order = [&](BinanceAdapter& a, double price) -> net::awaitable<void> {
    co_await a.place_order("buy", price, 0.01);
    ++done;
  };
  // The exchange's delay passes in real time while the virtual clock is held, so only the steady
  // clock can measure it.
  const auto t0 = std::chrono::steady_clock::now();
  net::co_spawn(ioc, order(eth, 2900.0), net::detached);
  net::co_spawn(ioc, order(eth, 2901.0), net::detached);
  net::co_spawn(ioc, order(btc, 59000.0), net::detached);
  ASSERT_TRUE(run_virtual(ioc, clock, [&] { return done == 3; }, 1h));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // ETH's two orders one after the other (~400 ms); BTC's beside them.
  EXPECT_GE(elapsed, 390ms);
  // Three orders in a row would take about 600 ms, so staying below 590 ms shows that BTC did not
  // wait for ETH.
  EXPECT_LT(elapsed, 590ms);
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].param("price"), "2900");
  // The second ETH order can only go out once the first is answered at about 200 ms, by which time
  // BTC's has been logged. It is therefore last.
  EXPECT_EQ(sent.back().param("price"), "2901");

  // A task cancelled while it holds the lock gives it back.
  net::cancellation_signal cancel;
  bool finished = false;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> { co_await eth.place_order("buy", 2902.0, 0.01); },
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  // 50 ms into the 200 ms delay the order is on the network and its task holds the lock, which is
  // the moment the cancellation has to hit.
  ioc.run_for(50ms);
  cancel.emit(net::cancellation_type::terminal);
  ASSERT_TRUE(run_virtual(ioc, clock, [&] { return finished; }, 1h));
  fx.clear_faults();
  // Without the delay this order completes at once if the lock is free; a lock still held would
  // keep it waiting.
  EXPECT_EQ(run(eth.place_order("buy", 2903.0, 0.01)), 1);
}

TEST_F(AdapterTest, ManagerKeepsOneAdapterPerSymbolAndClosesAll) {
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  // Comparing addresses shows that it is the same object, not an equal one, so its lock and
  // back-off are shared by everyone using the symbol.
  EXPECT_EQ(&adapter("ETH/USDT:USDT"), &a);
  adapter("BTC/USDT:USDT");
  EXPECT_EQ(manager().adapters.size(), 2u);
  // Adapters are kept in order of creation, not sorted: BTC would come first by name.
  EXPECT_EQ(manager().adapters[0].first, "ETH/USDT:USDT");
  run(a.init());
  run(manager().close_all());
  // A closed client opens a new connection when used again.
  EXPECT_EQ(run(a.cancel_all()), true);

  // Closing a manager that never made an adapter must simply complete.
  ExchangeManager empty(cfg, ioc.get_executor(), clock, endpoints);
  run(empty.close_all());
}

TEST_F(AdapterTest, KeyFromTheEnvironmentEvenWhenEmpty) {
  // Has to be set before the adapter() call below, which builds the manager. It replaces the
  // fixture's unset variable for this test only.
  test::ScopedEnv key("BINANCE_API_KEY", "");
  CaptureSink out;
  BinanceAdapter& a = adapter("ETH/USDT:USDT");
  EXPECT_EQ(run(a.cancel_all()), false);
  EXPECT_NE(unstamped(out)[0].find("cancel_all failed for ETH/USDT:USDT: "), std::string::npos);
  // The cancel fails on the client's side: its request never reaches the exchange.
  for (const auto& r : fx.requests()) EXPECT_NE(r.path, "/fapi/v1/allOpenOrders");
}

}  // namespace
}  // namespace orvane
