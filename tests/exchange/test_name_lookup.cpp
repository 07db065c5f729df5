// A request's deadline covers the lookup of its host's name: a resolver that
// does not answer (an offline laptop, a DNS server that drops packets) holds
// no request, websocket open or owner past its time, and lookups of one host
// share one thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>

#include "exchange/blocking_client.hpp"
#include "exchange/errors.hpp"
#include "exchange/http.hpp"
#include "exchange/resolver.hpp"
#include "exchange/web_get.hpp"
#include "exchange/websocket.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace orvane::exchange {
namespace {

using namespace std::chrono_literals;
using test::ScriptedLookup;
using Mode = ScriptedLookup::Mode;

HttpRequest ping_request() {
  HttpRequest r;
  r.method = "GET";
  r.target = "/fapi/v1/ping";
  r.label = "GET /fapi/v1/ping";
  r.timeout_ms = 3000;
  return r;
}

// In virtual time: each request fails at its deadline to the tick while the
// lookup still stalls, the second joins the lookup under way, the transport
// goes without waiting for it, and once names resolve the next request
// connects to the address the lookup gave.
TEST(NameLookup, ARequestEndsAtItsDeadlineWhileTheLookupStalls) {
  fake::FakeExchange server;
  server.start();
  ScriptedLookup lookup(Mode::stall);
  net::io_context ioc;
  VirtualClock clock;
  // A name, not an address: it goes through the lookup.
  const Url base = parse_url("http://localhost:" + std::to_string(server.port()));
  {
    HttpTransport transport(ioc.get_executor(), clock, base, "", lookup.resolver());
    for (int i = 0; i < 2; ++i) {
      const auto start = clock.steady();
      try {
        test::run_async(ioc, clock, transport.send(ping_request(), start + 3s));
        ADD_FAILURE() << "request " << i << " answered";
      } catch (const RequestTimeout& e) {
        EXPECT_STREQ(e.what(), "binanceusdm GET /fapi/v1/ping timed out after 3000 ms");
      }
      EXPECT_EQ(clock.steady() - start, Clock::duration(3s)) << "request " << i;
      EXPECT_EQ(lookup.returned(), 0) << "request " << i << " waited for the lookup";
      ASSERT_TRUE(lookup.wait_for_calls(1));
    }
    EXPECT_EQ(lookup.calls(), 1) << "the second request joined the lookup under way";
  }
  EXPECT_EQ(lookup.returned(), 0) << "the transport waited for its lookup to end";

  lookup.set(Mode::answer);
  HttpTransport transport(ioc.get_executor(), clock, base, "", lookup.resolver());
  clock.hold_during_io(true);
  const auto answer = test::run_async(ioc, clock, transport.send(ping_request(), clock.steady() + 3s));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(server.connections_accepted(), 1);
}

// The blocking facades of the window: the call returns at its time-out (or
// with the lookup's failure), and the getter or client, destroyed as the
// error leaves the call, does not wait for the lookup either.
TEST(NameLookup, BlockingCallsAndTheirOwnersNeverWaitForALookup) {
  struct Case {
    const char* name;
    Mode mode;
    std::function<void(std::shared_ptr<Resolver>)> call;
    ErrorKind kind;
    std::string text;
  };
  const auto web_get = [](std::shared_ptr<Resolver> resolver) {
    WebGetter getter("", system_clock(), std::move(resolver));
    WebGetOptions options;
    options.timeout = 200ms;
    getter.get("http://localhost:9/ip?who=me", options);
  };
  const auto client_ping = [](std::shared_ptr<Resolver> resolver) {
    ClientOptions options;
    options.base_url = "http://localhost:9";
    options.resolver = std::move(resolver);
    BlockingClient client(options);
    client.ping({.timeout = 200ms});
  };
  const Case cases[] = {
      {"web getter, stalled lookup", Mode::stall, web_get, ErrorKind::RequestTimeout,
       "binanceusdm GET localhost/ip timed out after 200 ms"},
      {"web getter, failed lookup", Mode::fail, web_get, ErrorKind::NetworkError,
       "binanceusdm GET localhost/ip failed: Host not found (authoritative)"},
      {"exchange client, stalled lookup", Mode::stall, client_ping, ErrorKind::RequestTimeout,
       "binanceusdm GET /fapi/v1/ping timed out after 200 ms"},
      {"exchange client, failed lookup", Mode::fail, client_ping, ErrorKind::NetworkError,
       "binanceusdm GET /fapi/v1/ping failed: Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    ScriptedLookup lookup(c.mode);
    try {
      c.call(lookup.resolver());
      ADD_FAILURE() << c.name << ": answered";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
    if (c.mode == Mode::stall) {
      EXPECT_EQ(lookup.returned(), 0) << c.name << ": waited for the lookup";
    }
  }
}

// The websocket's open time-out covers the lookup as it covers the
// connect and the handshakes.
TEST(NameLookup, AWebsocketOpenEndsAtItsTimeOutWhileTheLookupStalls) {
  ScriptedLookup lookup(Mode::stall);
  net::io_context ioc;
  VirtualClock clock;
  WebSocketOptions options;
  options.resolver = lookup.resolver();
  const auto start = clock.steady();
  std::string error;
  auto open = [&]() -> net::awaitable<void> {
    WebSocket ws(co_await net::this_coro::executor, clock, nullptr, options);
    try {
      co_await ws.connect("ws://localhost:9/public/stream?streams=btcusdt@depth20@100ms");
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  test::run_async(ioc, clock, open());
  EXPECT_EQ(error, "websocket open timed out");
  EXPECT_EQ(clock.steady() - start, options.open_timeout);
  EXPECT_EQ(lookup.returned(), 0) << "the open waited for the lookup";
}

}  // namespace
}  // namespace orvane::exchange
