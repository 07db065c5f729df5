// The websocket client against the fake streams on loopback, in virtual time.

#include "exchange/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/tls.hpp"
#include "tests/fake_exchange/streams/stream_server.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using exchange::WebSocket;

// Runs the websocket client and a fake stream server on one io_context, with a virtual clock
// deciding when timers are due, so deadlines of minutes pass quickly and can be compared exactly.
// A test builds a Loop and hands run() a coroutine that drives both ends: it connects, makes the
// server send, drop or stay silent, then receives. An exception leaving the coroutine comes back
// from run() as text, and an empty text means that none did. Values a test wants afterwards are
// copied to locals outside the coroutine, because the WebSocket is destroyed with it.
struct Loop {
  VirtualClock clock;
  net::io_context ioc;
  // Built from the two members above, so it has to stay declared after them; it is also destroyed
  // before them.
  fake::StreamServer server{ioc, clock};

  std::string url(const std::string& path) const { return server.root_url() + path; }

  // Runs `body` to its end in virtual time; what it threw comes back as text.
  std::string run(std::function<net::awaitable<void>()> body, Clock::duration limit = 1h) {
    bool done = false;
    std::string error;
    // This only queues the body; run_virtual below drives it. The handler runs on return as well
    // as on a throw, with a null `e` on return.
    net::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
      done = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const exchange::ReceiveTimeout& t) {
        // The prefix lets a test tell an expired receive deadline from other errors by the text
        // alone.
        error = std::string("timeout: ") + t.what();
      } catch (const std::exception& x) {
        error = x.what();
      }
    });
    // Time jumps only after 50 ms of real time without an event: loopback
    // steps are done long before, even on a busy machine.
    EXPECT_TRUE(run_virtual(ioc, clock, [&] { return done; }, limit, std::chrono::milliseconds(50)));
    return error;
  }
};

TEST(WebSocket, ReceivesMessagesAndLargeOnes) {
  Loop loop;
  std::vector<std::size_t> sizes;
  const std::string big(2u << 20, 'x');  // 2 MiB
  const auto error = loop.run([&]() -> net::awaitable<void> {
    WebSocket ws(co_await net::this_coro::executor, loop.clock, nullptr);
    co_await ws.connect(loop.url("/market/stream?streams=btcusdt@aggTrade"));
    // push() wraps the payload in the stream/data envelope expected below, while push_raw() sends
    // its text as it is. Both messages are sent before the first receive, so the client has to
    // hand them out one by one and in order.
    loop.server.push("btcusdt@aggTrade", R"({"e":"aggTrade"})");
    loop.server.push_raw(fake::Route::Market, big);
    for (int i = 0; i < 2; ++i) sizes.push_back((co_await ws.receive(10s)).size());
    co_await ws.close();
  });
  EXPECT_EQ(error, "");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], std::string(R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade"}})").size());
  EXPECT_EQ(sizes[1], big.size());
  EXPECT_EQ(loop.server.open_connections(fake::Route::Market), 0u);  // closed with a close handshake
}

// A peer that answers pings but sends nothing: pings every 20 s, and the
// receive deadline ends the wait at exactly its time.
TEST(WebSocket, KeepalivePingsAndReceiveDeadline) {
  Loop loop;
  Clock::duration waited{};
  std::size_t pings = 0;
  const auto error = loop.run([&]() -> net::awaitable<void> {
    WebSocket ws(co_await net::this_coro::executor, loop.clock, nullptr);
    co_await ws.connect(loop.url("/public/stream?streams=btcusdt@depth20@100ms"));
    const auto start = loop.clock.steady();
    try {
      co_await ws.receive(90s);
    } catch (const exchange::ReceiveTimeout&) {
      waited = loop.clock.steady() - start;
      pings = ws.pings_sent();
      // Rethrown so that run() still sees the timeout and puts its prefix on the text.
      throw;
    }
  });
  EXPECT_EQ(error.substr(0, 9), "timeout: ");
  // Exact equality works because the clock is virtual. In 90 s a 20 s interval fits four times,
  // and the fifth ping would be due at 100 s.
  EXPECT_EQ(waited, 90s);
  EXPECT_EQ(pings, 4u);  // at 20, 40, 60 and 80 s
  // The server's own count shows that the pings arrived, not just that the client counted them.
  EXPECT_EQ(loop.server.pings(fake::Route::Public), 4u);
}

// A peer that never answers: the connection fails 60 s after the first
// unanswered ping, long before the receive deadline.
TEST(WebSocket, UnansweredPingEndsTheConnection) {
  Loop loop;
  loop.server.set_unresponsive(true);
  Clock::duration failed_after{};
  const auto error = loop.run([&]() -> net::awaitable<void> {
    WebSocket ws(co_await net::this_coro::executor, loop.clock, nullptr);
    co_await ws.connect(loop.url("/public/stream?streams=btcusdt@depth20@100ms"));
    const auto start = loop.clock.steady();
    try {
      // Far beyond the expected failure, so the deadline cannot be what ends the wait, and still
      // below run()'s limit of one hour.
      co_await ws.receive(1000s);
    } catch (...) {
      failed_after = loop.clock.steady() - start;
      throw;
    }
  });
  EXPECT_EQ(error, "keepalive ping timeout");
  // The first ping goes out at 20 s and stays unanswered for 60 s: 20 + 60 = 80.
  EXPECT_EQ(failed_after, 80s);
}

TEST(WebSocket, DroppedPeerFailsTheReceive) {
  Loop loop;
  const auto error = loop.run([&]() -> net::awaitable<void> {
    WebSocket ws(co_await net::this_coro::executor, loop.clock, nullptr);
    co_await ws.connect(loop.url("/market/stream?streams=btcusdt@aggTrade"));
    loop.server.push("btcusdt@aggTrade", "{}");
    // One message is received first, which proves the connection works before it is dropped.
    co_await ws.receive(10s);
    EXPECT_EQ(loop.server.drop_connections(fake::Route::Market), 1u);
    const auto start = loop.clock.steady();
    try {
      co_await ws.receive(10s);
    } catch (...) {
      EXPECT_EQ(loop.clock.steady(), start);  // at once, not at the deadline
      throw;
    }
  });
  EXPECT_NE(error, "");
  // Rules out both the "timeout: " prefix from run() and the keepalive error, whose text also
  // contains the word.
  EXPECT_EQ(error.find("timeout"), std::string::npos) << error;
}

TEST(WebSocket, RefusedAddressesAndFailedOpens) {
  Loop loop;
  auto tls = exchange::make_client_tls_context("");
  // Starting a server and stopping it again yields a loopback port that has just been given up, so
  // connecting there is refused. The address is copied before the stop.
  const auto closed_port = [&] {
    fake::StreamServer other(loop.ioc, loop.clock);
    const auto url = other.root_url();
    other.stop();
    return url;
  }();
  struct Case {
    const char* name;
    std::string url;
    net::ssl::context* tls;
    const char* error_part;
  };
  const Case cases[] = {
      {"plain websocket off the machine", "ws://stream.example.com/public/stream", &tls, "only accepted for loopback"},
      {"not a websocket scheme", "http://127.0.0.1:9/stream", &tls, "not a websocket address"},
      {"nothing listening", closed_port + "/stream", &tls, "refused"},
      {"path the exchange does not serve", loop.url("/ws/btcusdt@aggTrade"), &tls, "declined"},
      {"secure address without a TLS context", "wss://127.0.0.1:9/stream", nullptr, "needs a TLS context"},
      {"TLS towards a plain server never falls back", "wss://127.0.0.1:" + std::to_string(loop.server.port()) + "/stream",
       &tls, ""},
  };
  for (const auto& c : cases) {
    const auto error = loop.run([&]() -> net::awaitable<void> {
      WebSocket ws(co_await net::this_coro::executor, loop.clock, c.tls);
      co_await ws.connect(c.url);
    });
    // Checked apart from the fragment below, so a connect that succeeds fails the case whatever
    // its fragment is.
    EXPECT_NE(error, "") << c.name;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_EQ(loop.server.connections(fake::Route::Unrouted), 0u);
}

}  // namespace
}  // namespace orvane
