// The collector's websocket task against the fake routed streams on
// loopback, in virtual time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "market_data/velmora_data_collector.hpp"
#include "tests/fake_exchange/streams/stream_server.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using fake::Route;

const std::string BTC = "BTC/USDT:USDT";
const std::string ETH = "ETH/USDT:USDT";
const std::string SOL = "SOL/USDT:USDT";

fake::DepthUpdate depth(std::int64_t u, const char* bid, const char* ask) {
  fake::DepthUpdate d;
  d.first_id = u;
  d.u = u;
  d.bids = {{bid, "1.000"}};
  d.asks = {{ask, "2.000"}};
  return d;
}

fake::MarkPrice mark(const char* price) {
  fake::MarkPrice m;
  m.mark = price;
  m.index = price;
  m.settle = price;
  m.funding = "0.00010000";
  m.event_ms = 1750000000000;
  m.next_funding_ms = 1750003200000;
  return m;
}

fake::AggTrade trade(std::int64_t id) {
  fake::AggTrade t;
  t.id = id;
  t.price = "100.5";
  t.qty = "0.010";
  t.trade_ms = 1750000000000 + id;
  return t;
}

// Records what the collector asks of its REST side, and seeds BTC's book the
// way the REST snapshot would.
struct RecordingExchange final : CollectorExchange {
  explicit RecordingExchange(std::vector<std::string>& calls) : calls(calls) {}
  net::awaitable<void> configure(VelmoraDataCollector&) override {
    calls.push_back("configure");
    co_return;
  }
  net::awaitable<void> initialize_books(VelmoraDataCollector& c) override {
    calls.push_back("initialize_books");
    c.books[BTC].apply_snapshot({{"90", "1"}}, {{"91", "1"}});
    co_return;
  }
  net::awaitable<void> close() override {
    calls.push_back("close");
    co_return;
  }
  std::vector<std::string>& calls;
};

struct Fixture {
  explicit Fixture(bool seed = true) {
    auto endpoints = exchange::Endpoints::defaults();
    endpoints.fstream_url = server.root_url();
    CollectorSettings s;
    s.symbols = {BTC, ETH};
    s.context_symbols = {BTC, SOL};
    s.ws_seed_snapshot = seed;
    c = std::make_unique<VelmoraDataCollector>(ioc.get_executor(), clock, endpoints, s,
                                               [this](VelmoraDataCollector&) {
                                                 return std::make_unique<RecordingExchange>(calls);
                                               });
  }
  ~Fixture() {
    stop();
    server.stop();
  }

  void await(net::awaitable<void> op, Clock::duration limit = 10s) {
    bool done = false;
    std::exception_ptr error;
    net::co_spawn(ioc, std::move(op), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    ASSERT_TRUE(run_virtual(ioc, clock, [&] { return done; }, limit));
    if (error) std::rethrow_exception(error);
  }
  void start() { await(c->start()); }
  void stop() { await(c->stop()); }
  // Starts and waits until both routes are connected.
  void start_connected() {
    start();
    ASSERT_TRUE(until([&] { return connected(1); }));
  }
  bool connected(std::size_t n) const {
    return server.connections(Route::Public) == n && server.connections(Route::Market) == n &&
           server.open_connections(Route::Public) == 1 && server.open_connections(Route::Market) == 1;
  }
  // Runs the loop until `done`. Virtual time jumps only once nothing has
  // happened for `grace` of real time, so network steps that nobody waits
  // for in virtual time (a reconnection) get a generous one.
  bool until(const std::function<bool()>& done, Clock::duration limit = 1min,
             std::chrono::milliseconds grace = std::chrono::milliseconds(50)) {
    return run_virtual(ioc, clock, done, limit, grace);
  }
  // Runs `script` on the loop, and the loop until the script ends. Scripts
  // wait for their messages to be handled (`handled`), so a shorter grace
  // does.
  void play(std::function<net::awaitable<void>()> script, Clock::duration limit = 1min) {
    bool done = false;
    net::co_spawn(ioc, std::move(script), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(until([&] { return done; }, limit, std::chrono::milliseconds(10)));
  }
  // The stamp of a line printed `after` into the connection, the wall clock
  // stepped by `step` seconds.
  std::string stamp_at(Clock::duration after, double step = 0.0) const {
    return ts(wall0 + step + std::chrono::duration<double>(after).count());
  }
  // Waits, without moving virtual time, until the collector has handled
  // `n` messages in all: each step of a script then happens at its time.
  net::awaitable<void> handled(std::size_t n) {
    while (c->messages_handled < n) co_await clock.sleep(Clock::duration::zero());
  }
  void push_books() {
    server.push_depth("btcusdt", depth(++update_id, "100.0", "101.0"));
    server.push_depth("ethusdt", depth(++update_id, "10.0", "11.0"));
  }
  // The lines that hold `part`, without their stamps (or with them).
  std::vector<std::string> lines_with(std::string_view part, bool stamped = false) const {
    std::vector<std::string> found;
    for (const auto& l : out.lines())
      if (l.find(part) != std::string::npos) found.push_back(stamped ? l : l.substr(l.find("] ") + 2));
    return found;
  }

  test::CaptureSink out;
  VirtualClock clock{1750000000.0};
  net::io_context ioc;
  fake::StreamServer server{ioc, clock};
  std::vector<std::string> calls;
  std::unique_ptr<VelmoraDataCollector> c;
  std::int64_t update_id = 100;
  double wall0 = clock.wall();
};

TEST(CollectorStreams, OneStreamSetPerRouteAndTheRestSeam) {
  struct Case {
    bool seed;
    std::vector<std::string> calls_at_start;
  };
  const Case cases[] = {{true, {"configure", "initialize_books"}}, {false, {"configure"}}};
  for (const auto& k : cases) {
    Fixture f(k.seed);
    f.start_connected();
    f.start();  // a second start does nothing
    EXPECT_EQ(f.calls, k.calls_at_start) << k.seed;
    EXPECT_EQ(f.c->books[BTC].mid(), k.seed ? 90.5 : 0.0) << k.seed;
    EXPECT_EQ(f.server.requested_streams(Route::Public),
              (std::vector<std::vector<std::string>>{
                  {"btcusdt@depth20@100ms", "ethusdt@depth20@100ms", "solusdt@depth20@100ms"}}));
    EXPECT_EQ(f.server.requested_streams(Route::Market),
              (std::vector<std::vector<std::string>>{{"btcusdt@aggTrade", "btcusdt@markPrice@1s", "ethusdt@aggTrade",
                                                      "ethusdt@markPrice@1s", "solusdt@aggTrade",
                                                      "solusdt@markPrice@1s"}}));
    EXPECT_EQ(f.server.connections(Route::Unrouted), 0u);
    EXPECT_EQ(f.lines_with("connecting WS"), (std::vector<std::string>{"VelmoraDataCollector connecting WS..."}));
    EXPECT_EQ(f.lines_with("WS connected."), (std::vector<std::string>{"WS connected.", "WS connected."}));

    f.stop();
    EXPECT_FALSE(f.c->running());
    EXPECT_EQ(f.calls.back(), "close");
    ASSERT_TRUE(f.until([&] { return f.server.open_connections(Route::Public) == 0; }));
    EXPECT_EQ(f.server.open_connections(Route::Market), 0u);
    EXPECT_EQ(f.c->books[BTC].mid(), k.seed ? 90.5 : 0.0);  // stop keeps the state
  }

  Fixture idle;
  idle.stop();  // never started: only the client is closed
  EXPECT_EQ(idle.calls, (std::vector<std::string>{"close"}));
  EXPECT_EQ(idle.server.connections(Route::Public), 0u);
}

// Frame attempts follow messages of either route, at most one per 100 ms;
// an attempt that yields nothing still counts.
TEST(CollectorStreams, FrameAttemptCadence) {
  Fixture f;
  f.start_connected();
  const double wall0 = f.clock.wall();
  f.play([&]() -> net::awaitable<void> {
    const auto at = [&, t0 = f.clock.steady()](Clock::duration t) { return f.clock.sleep(t0 + t - f.clock.steady()); };
    f.server.push_depth("btcusdt", depth(1, "100.0", "101.0"));  // attempt: ETH's book is empty
    co_await f.handled(1);
    co_await at(50ms);
    f.server.push_depth("ethusdt", depth(1, "10.0", "11.0"));  // books ready, but too soon
    co_await f.handled(2);
    co_await at(100ms);
    f.server.push_trade("btcusdt", trade(1));  // frame 1
    co_await f.handled(3);
    co_await at(150ms);
    f.server.push_trade("btcusdt", trade(2));
    co_await f.handled(4);
    co_await at(199ms);
    f.server.push_trade("btcusdt", trade(3));
    co_await f.handled(5);
    co_await at(200ms);
    f.server.push_trade("btcusdt", trade(4));  // frame 2: exactly 100 ms later
    co_await f.handled(6);
    co_await at(350ms);
    f.server.push_mark("btcusdt", mark("100.7"));  // frame 3
    co_await f.handled(7);
    co_await at(420ms);
    f.server.push_mark("ethusdt", mark("10.7"));
    co_await f.handled(8);
    co_await at(450ms);
    f.server.push_depth("btcusdt", depth(2, "100.5", "101.0"));  // frame 4
    co_await f.handled(9);
    co_await at(1s);
  });
  ASSERT_EQ(f.c->frames.size(), 4u);
  const double expected_ts[] = {0.1, 0.2, 0.35, 0.45};
  const std::size_t expected_trades[] = {1, 3, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(f.c->frames[i]->ts - wall0, expected_ts[i], 1e-6) << i;
    EXPECT_EQ(f.c->frames[i]->find(BTC)->trades.size(), expected_trades[i]) << i;
  }
  EXPECT_FALSE(f.c->frames[1]->find(BTC)->mark.has_value());
  EXPECT_EQ(f.c->frames[2]->find(BTC)->mark->mark_price, 100.7);
  EXPECT_EQ(f.c->frames[3]->find(BTC)->book.mid, 100.75);
  EXPECT_TRUE(f.c->first_frame_event.is_set());
}

// A connection that stays open but delivers nothing is ended after 10 s
// and opened again 2 s later; steps of the wall clock change nothing.
TEST(CollectorStreams, WatchdogOnSilenceOnly) {
  Fixture f;
  f.start_connected();
  const auto t0 = f.clock.steady();
  f.play([&]() -> net::awaitable<void> {
    for (int i = 0; i < 30; ++i) {
      f.push_books();
      f.server.push_mark("btcusdt", mark("100.1"));
      co_await f.handled(3 * (i + 1));
      if (i == 10) f.clock.step_wall(+3600.0);
      if (i == 20) f.clock.step_wall(-7200.0);
      co_await f.clock.sleep(1s);
    }
  }, 1min);
  EXPECT_EQ(f.lines_with("WS error"), std::vector<std::string>{});
  EXPECT_EQ(f.server.connections(Route::Public), 1u);
  EXPECT_EQ(f.c->frames.size(), 29u);  // one a second from the second burst on, steps or not

  f.server.set_silent(true);
  ASSERT_TRUE(f.until([&] { return f.connected(2); }));
  // The last messages came at 29 s: both connections end at 39 s and open
  // again 2 s later.
  const std::string at39 = "[" + f.stamp_at(39s, -3600.0) + "] WS error/reconnect: WS watchdog timeout";
  EXPECT_EQ(f.lines_with("WS error", true), (std::vector<std::string>{at39, at39}));
  EXPECT_EQ(f.clock.steady() - t0, 41s);
}

// A dropped connection comes back 2 s later on the same address; the
// collected state and the once-only first-mark line carry over.
TEST(CollectorStreams, ReconnectAfterDropKeepsState) {
  Fixture f;
  f.start_connected();
  f.play([&]() -> net::awaitable<void> {
    f.push_books();
    f.server.push_mark("btcusdt", mark("100.2"));
    co_await f.handled(3);
    co_await f.clock.sleep(1s);
  });
  const auto frames_before = f.c->frames.size();
  const auto t_drop = f.clock.steady();
  EXPECT_EQ(f.server.drop_connections(Route::Public), 1u);
  EXPECT_EQ(f.server.drop_connections(Route::Market), 1u);
  ASSERT_TRUE(f.until([&] { return f.connected(2); }));
  EXPECT_EQ(f.clock.steady() - t_drop, 2s);
  EXPECT_EQ(f.lines_with("WS error/reconnect: ").size(), 2u);
  EXPECT_EQ(f.server.requested_streams(Route::Public)[1], f.server.requested_streams(Route::Public)[0]);
  EXPECT_EQ(f.server.requested_streams(Route::Market)[1], f.server.requested_streams(Route::Market)[0]);

  f.play([&]() -> net::awaitable<void> {
    f.server.push_mark("btcusdt", mark("100.3"));
    f.server.push_trade("btcusdt", trade(7));
    co_await f.handled(5);
    co_await f.clock.sleep(1s);
  });
  EXPECT_EQ(f.lines_with("First mark event: ").size(), 1u);
  EXPECT_EQ(f.lines_with("WS connected.").size(), 4u);
  EXPECT_EQ(f.c->marks[BTC]->mark_price, 100.3);
  EXPECT_EQ(f.c->books[ETH].mid(), 10.5);
  EXPECT_GT(f.c->frames.size(), frames_before);
  EXPECT_EQ(f.c->last_u[BTC], 101);
}

// Text that is not a JSON object ends only the connection that carried it.
TEST(CollectorStreams, NonJsonMessageEndsItsConnection) {
  Fixture f;
  f.start_connected();
  f.play([&]() -> net::awaitable<void> {
    f.push_books();
    co_await f.handled(2);
    co_await f.clock.sleep(500ms);
    f.server.push_raw(Route::Market, "this is not json");
    co_await f.clock.sleep(500ms);
    f.server.push_depth("btcusdt", depth(200, "100.0", "101.0"));  // the other route goes on
    co_await f.handled(3);
  });
  ASSERT_TRUE(f.until([&] { return f.server.connections(Route::Market) == 2; }));
  const auto errors = f.lines_with("WS error/reconnect: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0], "WS error/reconnect: ");
  EXPECT_EQ(f.server.connections(Route::Public), 1u);
  EXPECT_EQ(f.server.open_connections(Route::Public), 1u);
  EXPECT_EQ(f.c->last_u[BTC], 200);
}

// Past 82800 s on one connection, the next message ends it and a new one
// opens 2 s later.
TEST(CollectorStreams, ScheduledReconnectAfter23Hours) {
  Fixture f;
  f.start_connected();
  const auto opened = f.clock.steady();
  // One small message a route every 9 s keeps the watchdog quiet; each is
  // handled before time moves on.
  bool feeding = true;
  net::co_spawn(f.ioc, [&]() -> net::awaitable<void> {
    for (std::int64_t id = 1000; feeding; ++id) {
      f.server.push_depth("btcusdt", depth(id, "100.0", "101.0"));
      f.server.push_mark("btcusdt", mark("100.1"));
      co_await f.handled(static_cast<std::size_t>(id - 999) * 2);
      co_await f.clock.sleep(9s);
    }
  }, net::detached);
  // Nothing else waits on the network until the scheduled end, so time may
  // jump as soon as the loop is idle.
  ASSERT_TRUE(f.until([&] { return f.lines_with("Proactive").size() == 2; }, 24h, std::chrono::milliseconds(0)));
  feeding = false;
  // The message at 82800 s is not past the limit; the one at 82809 s is.
  const std::string stamp = "[" + f.stamp_at(82809s) + "] ";
  EXPECT_EQ(f.lines_with("Proactive 23h Reconnect...", true),
            (std::vector<std::string>{stamp + "Proactive 23h Reconnect...", stamp + "Proactive 23h Reconnect..."}));
  ASSERT_TRUE(f.until([&] { return f.connected(2); }));
  EXPECT_EQ(f.clock.steady() - opened, 82809s + 2s);
  EXPECT_EQ(f.lines_with("WS error/reconnect: "),
            (std::vector<std::string>{"WS error/reconnect: Scheduled 23h Reconnect",
                                      "WS error/reconnect: Scheduled 23h Reconnect"}));
}

// The generated market reaches every followed symbol at its steady rate:
// frames every 100 ms once both trading books are filled.
TEST(FakeStreams, GeneratorFeedsTheCollector) {
  Fixture f;
  f.start_connected();
  fake::GeneratorSettings g;
  g.symbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
  f.server.start_generator(g);
  const auto t0 = f.clock.steady();
  ASSERT_TRUE(f.until([&] { return f.clock.steady() - t0 >= 2s; }, 1min, std::chrono::milliseconds(10)));
  f.server.stop_generator();
  EXPECT_GE(f.c->frames.size(), 19u);
  EXPECT_LE(f.c->frames.size(), 21u);
  for (const auto& sym : {BTC, ETH, SOL}) {
    EXPECT_EQ(f.c->books[sym].bid_count(), 20u) << sym;
    EXPECT_GT(f.c->get_mark_price(sym), 0.0) << sym;
  }
  std::size_t trades = 0;
  for (const auto& frame : f.c->frames) trades += frame->find(SOL)->trades.size();
  EXPECT_GE(trades, 30u);  // 2 per depth event
  EXPECT_EQ(f.lines_with("WS error").size(), 0u);
}

TEST(FakeStreams, UnroutedPathAcceptsAndDeliversNothing) {
  Fixture f;
  std::string outcome;
  f.play([&]() -> net::awaitable<void> {
    exchange::WebSocket ws(co_await net::this_coro::executor, f.clock, nullptr);
    co_await ws.connect(f.server.root_url() + "/stream?streams=btcusdt@aggTrade/btcusdt@depth20@100ms");
    EXPECT_EQ(f.server.push_trade("btcusdt", trade(1)), 0u);
    EXPECT_EQ(f.server.push_depth("btcusdt", depth(1, "1", "2")), 0u);
    try {
      co_await ws.receive(5s);
      outcome = "message";
    } catch (const exchange::ReceiveTimeout&) {
      outcome = "nothing";
    }
  });
  EXPECT_EQ(outcome, "nothing");
  EXPECT_EQ(f.server.connections(Route::Unrouted), 1u);
  EXPECT_EQ(f.server.requested_streams(Route::Unrouted),
            (std::vector<std::vector<std::string>>{{"btcusdt@aggTrade", "btcusdt@depth20@100ms"}}));
}

}  // namespace
}  // namespace orvane
