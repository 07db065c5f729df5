// The client when things go wrong: every error kind as the fake exchange
// produces it, credentials kept out of every error text, time-outs,
// Retry-After and pacing in virtual time, cancellation.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

#include "exchange/client.hpp"
#include "tests/exchange/client_fixture.hpp"

namespace orvane::exchange::test {
namespace {

using namespace std::chrono_literals;
using fake::Fault;

// Failures are provoked in a fake exchange, and the error that reaches the caller is compared with
// the expected one. The tables use a blocking client and start a new fake for each case, so no
// fault or position leaks into the next. The tests after them run coroutines on an io_context with
// a virtual clock: start() queues a task and returns an Outcome, finish() runs the loop until the
// given outcomes are done, and only then can their error and finishing time be read. The
// cancellation test at the end runs on real time instead.
TEST(ClientErrors, EachKindFromTheFakeExchange) {
  struct Case {
    const char* name;
    // Runs after the fake has started and before the client is built, so it can change either the
    // exchange or the options.
    std::function<void(fake::FakeExchange&, ClientOptions&)> setup;
    std::function<void(BlockingClient&)> call;
    ErrorKind kind;
    // Empty when the answer carried no exchange code or there was no answer. The status below is 0
    // when no HTTP answer arrived at all.
    std::optional<int> code;
    int status;
  };
  const auto balance = [](BlockingClient& c) { c.fetch_balance(); };
  const auto ping = [](BlockingClient& c) { c.ping(); };
  // Fills in the path and returns a setup function that owns its copy of the fault, so a table row
  // can state the fault in place.
  const auto ping_fault = [](Fault f) {
    f.path = "/fapi/v1/ping";
    return [f](fake::FakeExchange& x, ClientOptions&) { x.add_fault(f); };
  };
  // The order for 10 BTC is worth about 600,000 USDT, beyond what the account's margin carries.
  // The time-out row delays the answer by 3000 ms against a limit of 300 ms, so the client always
  // gives up first.
  const Case cases[] = {
      {"wrong key", [](auto&, ClientOptions& o) { o.api_key = "another-key-0123456789"; }, balance,
       ErrorKind::AuthenticationError, -2015, 401},
      {"wrong secret", [](auto&, ClientOptions& o) { o.secret = "another-secret-0123456789"; }, balance,
       ErrorKind::AuthenticationError, -1022, 400},
      {"timestamp outside the receive window", [](fake::FakeExchange& x, auto&) { x.set_time_skew_ms(60000); },
       balance, ErrorKind::InvalidNonce, -1021, 400},
      {"margin insufficient", [](auto&, auto&) {},
       [](BlockingClient& c) { c.create_order("BTC/USDT:USDT", "market", "buy", 10.0); },
       ErrorKind::InsufficientFunds, -2019, 400},
      {"post-only order that would trade", [](auto&, auto&) {},
       [](BlockingClient& c) {
         // A buy at 60000 would meet the ask and trade at once, which post-only forbids.
         c.create_order("BTC/USDT:USDT", "limit", "buy", 0.002, 60000.0, {std::nullopt, std::nullopt, true, {}});
       },
       ErrorKind::InvalidOrder, -5022, 400},
      {"reduce-only order that would open", [](auto&, auto&) {},
       [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "market", "sell", 0.01, std::nullopt, {true, {}, false, {}}); },
       ErrorKind::InvalidOrder, -2022, 400},
      {"unknown order", [](auto&, auto&) {}, [](BlockingClient& c) { c.cancel_order("999999", "BTC/USDT:USDT"); },
       ErrorKind::OrderNotFound, -2011, 400},
      {"symbol the exchange refuses",
       [](fake::FakeExchange& x, auto&) { x.add_fault({.path = "/fapi/v1/depth", .code = -1121, .msg = "Invalid symbol."}); },
       [](BlockingClient& c) { c.fetch_order_book("BTC/USDT:USDT"); }, ErrorKind::BadSymbol, -1121, 400},
      {"rate limited", ping_fault({.http_status = 429, .code = -1003, .msg = "Too many requests.", .retry_after_seconds = 1}),
       ping, ErrorKind::RateLimitExceeded, -1003, 429},
      {"banned", ping_fault({.http_status = 418, .code = -1003, .msg = "Way too many requests.", .retry_after_seconds = 1}),
       ping, ErrorKind::DDoSProtection, -1003, 418},
      {"service unavailable", ping_fault({.http_status = 503}), ping, ErrorKind::ExchangeNotAvailable, std::nullopt, 503},
      {"internal error code", ping_fault({.http_status = 400, .code = -1001, .msg = "Internal error."}), ping,
       ErrorKind::ExchangeNotAvailable, -1001, 400},
      {"no answer in time", ping_fault({.delay = 3000ms, .pass_through = true}),
       [](BlockingClient& c) { c.ping({.timeout = 300ms}); }, ErrorKind::RequestTimeout, std::nullopt, 0},
      {"connection dropped", ping_fault({.drop = true}), ping, ErrorKind::NetworkError, std::nullopt, 0},
      {"answer that is not JSON", ping_fault({.http_status = 200, .raw_body = "<html>maintenance</html>"}), ping,
       ErrorKind::BadResponse, std::nullopt, 200},
      {"exchange not listening", [](fake::FakeExchange& x, auto&) { x.stop(); }, ping, ErrorKind::NetworkError,
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    fake::FakeExchange x;
    x.start();
    ClientOptions o;
    o.api_key = x.config().api_key;
    o.secret = x.config().api_secret;
    o.base_url = x.base_url();
    // The base URL was read before this, so the case that stops the fake still leaves the client
    // an address, now with nobody listening.
    c.setup(x, o);
    BlockingClient client(o);
    const auto e = caught([&] { c.call(client); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name << ": " << e->what;
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->http_status, c.status) << c.name;
    // Every message starts with the exchange id and a blank, whatever the kind, so a log line
    // shows where it came from.
    EXPECT_EQ(e->what.rfind("binanceusdm ", 0), 0u) << c.name << ": " << e->what;
    // The repr has the form of a constructor call, the kind's name followed by a bracket and a
    // quote.
    EXPECT_EQ(e->repr.rfind(kind_name(c.kind) + std::string("('"), 0), 0u) << c.name << ": " << e->repr;
  }
}

// A positionRisk element nested 100,000 deep.
const std::string kDeepPosition = R"([{"symbol": "BTCUSDT", "positionAmt": "0.1", "x": )" +
                                   std::string(100000, '[') + std::string(100000, ']') + "}]";

TEST(ClientErrors, AnswersOfTheWrongShapeAreBadResponses) {
  struct Case {
    const char* path;
    const char* body;
    std::function<void(BlockingClient&)> call;
  };
  // The plain rows lack a field or have the wrong JSON type, such as a fee tier given as text. In
  // the range rows, -9223372036854775808 is the smallest 64-bit integer, so subtracting it from
  // the local time would overflow, and 1e19 and 18446744073709551615 lie above the largest, about
  // 9.22e18. 4294965277 is 2^32 - 2019.
  const Case cases[] = {
      {"/fapi/v1/exchangeInfo", R"({"serverTime": 1})", [](BlockingClient& c) { c.load_markets(); }},
      {"/fapi/v1/time", "[]", [](BlockingClient& c) { c.load_time_difference(); }},
      {"/fapi/v3/positionRisk", R"({"symbol": "BTCUSDT"})", [](BlockingClient& c) { c.fetch_positions(); }},
      {"/fapi/v1/depth", R"({"bids": [["1"]], "asks": []})", [](BlockingClient& c) { c.fetch_order_book("BTC/USDT:USDT"); }},
      {"/fapi/v1/klines", "[[1]]", [](BlockingClient& c) { c.fetch_ohlcv("BTC/USDT:USDT", "1m"); }},
      {"/fapi/v1/ticker/price", R"([{"symbol": 5, "price": "1"}])",
       [](BlockingClient& c) { c.fetch_ticker_prices({"BTC/USDT:USDT", "ETH/USDT:USDT"}); }},
      {"/fapi/v1/accountConfig", R"({"feeTier": "0"})", [](BlockingClient& c) { c.fetch_trading_fees(); }},
      {"/fapi/v1/positionSide/dual", "{}", [](BlockingClient& c) { c.fetch_position_mode(); }},
      {"/fapi/v3/account", "[]", [](BlockingClient& c) { c.fetch_balance(); }},
      // Values out of range: an error of their answer, never undefined
      // behaviour or a crash.
      {"/fapi/v1/time", R"({"serverTime": -9223372036854775808})", [](BlockingClient& c) { c.load_time_difference(); }},
      {"/fapi/v3/positionRisk", R"([{"symbol": "BTCUSDT", "positionAmt": "0.1", "updateTime": 1e19}])",
       [](BlockingClient& c) { c.fetch_positions(); }},
      {"/fapi/v3/positionRisk", kDeepPosition.c_str(), [](BlockingClient& c) { c.fetch_positions(); }},
      {"/fapi/v1/openOrders", R"([{"orderId": 1, "symbol": "BTCUSDT", "time": -9223372036854775808}])",
       [](BlockingClient& c) { c.fetch_open_orders(); }},
      {"/fapi/v1/ticker/24hr", R"({"lastPrice": "1", "closeTime": 18446744073709551615})",
       [](BlockingClient& c) { c.fetch_ticker("BTC/USDT:USDT"); }},
      // Would pass for the refusal -2019 cut to 32 bits.
      {"/fapi/v3/account", R"({"code": 4294965277})", [](BlockingClient& c) { c.fetch_balance(); }},
  };
  for (const auto& c : cases) {
    fake::FakeExchange x;
    x.start();
    ClientOptions o;
    o.api_key = x.config().api_key;
    o.secret = x.config().api_secret;
    o.base_url = x.base_url();
    BlockingClient client(o);
    // Markets are loaded before the fault is queued. Loading also asks for the server time, so a
    // load on demand could otherwise use up the fault meant for the call under test.
    if (std::string(c.path) != "/fapi/v1/exchangeInfo") client.load_markets();
    x.add_fault({.path = c.path, .http_status = 200, .raw_body = c.body});
    // caught() would let a foreign exception escape and end the loop. Here one that is no Error,
    // from a JSON library for instance, is reported with its path and the remaining cases still
    // run.
    try {
      c.call(client);
      // Reached only when the call returned normally, that is, when it took the malformed answer
      // for a good one.
      ADD_FAILURE() << c.path << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadResponse) << c.path << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.path << ": " << e.what();
    }
  }
}

TEST(ClientErrors, NoCredentialOrSignedTextInAnyErrorText) {
  // Key and secret are distinctive texts that would not turn up in a message by chance.
  const std::string key = "KEYabcdefghijklmnop0123456789";
  const std::string secret = "SECRETzyxwvutsrqpon9876543210";
  struct Case {
    const char* name;
    std::function<void(fake::FakeExchange&, ClientOptions&)> setup;
    std::function<void(BlockingClient&)> call;
    bool echoed;  // the answer carried the request back
  };
  // The cases cover answers that echo the signed request in body or query, and failures where the
  // client words the error itself, such as a time-out, a drop or an empty key.
  const Case cases[] = {
      {"order body echoed",
       [](fake::FakeExchange& x, auto&) { x.add_fault({.path = "/fapi/v1/order", .code = -1000, .echo_request = true}); },
       [](BlockingClient& c) { c.create_order("BTC/USDT:USDT", "limit", "buy", 0.002, 59000.0); }, true},
      {"signed query echoed",
       [](fake::FakeExchange& x, auto&) {
         x.add_fault({.path = "/fapi/v3/positionRisk", .http_status = 500, .code = -1000, .echo_request = true});
       },
       [](BlockingClient& c) { c.fetch_positions({"BTC/USDT:USDT"}); }, true},
      {"echoed in a ban",
       [](fake::FakeExchange& x, auto&) {
         x.add_fault({.path = "/fapi/v3/account", .http_status = 418, .code = -1003, .echo_request = true});
       },
       [](BlockingClient& c) { c.fetch_balance(); }, true},
      {"signature refused", [](auto&, ClientOptions& o) { o.secret = "SECRETzyxwvutsrqpon9876543210-other"; },
       [](BlockingClient& c) { c.fetch_balance(); }, false},
      {"time-out", [](fake::FakeExchange& x, auto&) { x.add_fault({.path = "/fapi/v3/account", .delay = 2000ms, .pass_through = true}); },
       [](BlockingClient& c) { c.fetch_balance({.timeout = 200ms}); }, false},
      {"dropped", [](fake::FakeExchange& x, auto&) { x.add_fault({.path = "/fapi/v3/account", .drop = true}); },
       [](BlockingClient& c) { c.fetch_balance(); }, false},
      {"empty key", [](auto&, ClientOptions& o) { o.api_key.clear(); }, [](BlockingClient& c) { c.fetch_balance(); },
       false},
  };
  // An HMAC-SHA256 signature in hex has 64 digits, so this finds one even when its parameter name
  // was cut off.
  const std::regex hex64("[0-9a-fA-F]{64}");
  for (const auto& c : cases) {
    // The fake must know the same credentials as the client, or the requests would be refused
    // before the intended failure.
    fake::FakeConfig config;
    config.api_key = key;
    config.api_secret = secret;
    fake::FakeExchange x(config);
    x.start();
    ClientOptions o;
    o.api_key = key;
    o.secret = secret;
    o.base_url = x.base_url();
    c.setup(x, o);
    BlockingClient client(o);
    const auto e = caught([&] { c.call(client); });
    ASSERT_TRUE(e) << c.name;
    // All three texts are searched, since a caller may log any of them and masking only one would
    // not be enough.
    for (const std::string* text : {&e->what, &e->repr, &e->exchange_message}) {
      EXPECT_EQ(text->find(key), std::string::npos) << c.name << ": " << *text;
      // The first 12 characters suffice to find a leak that was shortened, and they also cover the
      // altered secret, which begins the same way.
      EXPECT_EQ(text->find(secret.substr(0, 12)), std::string::npos) << c.name << ": " << *text;
      EXPECT_EQ(text->find("signature="), std::string::npos) << c.name << ": " << *text;
      EXPECT_EQ(text->find("timestamp="), std::string::npos) << c.name << ": " << *text;
      EXPECT_FALSE(std::regex_search(*text, hex64)) << c.name << ": " << *text;
    }
    if (c.echoed) {
      // The mask proves that the echoed request did reach the message. Without this check the case
      // would also pass if the answer's text had simply been dropped.
      EXPECT_NE(e->what.find("***"), std::string::npos) << c.name << ": " << e->what;
    }
  }
}

// --- virtual time ------------------------------------------------------------------

template <class T>
net::awaitable<void> discard(net::awaitable<T> task) {
  co_await std::move(task);
}

// Shared between the test and the completion handler. The error and the time mean nothing until
// done is true, and an empty error then stands for success.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  Clock::duration at{};  // when it finished, from the clock's start
};

class VirtualTimeTest : public FakeExchangeTest {
 protected:
  // Only queues the task; nothing runs before finish() drives the loop. The handler holds its own
  // reference to the Outcome, so the record outlives a test that lets go of it.
  std::shared_ptr<Outcome> start(net::awaitable<void> task) {
    auto r = std::make_shared<Outcome>();
    net::co_spawn(ioc, std::move(task), [this, r](std::exception_ptr e) {
      r->done = true;
      r->error = e;
      r->at = clock.steady() - origin;
    });
    return r;
  }
  // Runs until every run is done. Real loopback I/O gets a generous grace
  // before virtual time jumps, so a slow machine cannot fire a deadline
  // early.
  void finish(std::initializer_list<std::shared_ptr<Outcome>> runs) {
    // Stops when the last run is done, or gives up after ten minutes of virtual time. The 250 ms
    // are the real grace.
    const bool all = run_virtual(
        ioc, clock, [&] { return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->done; }); }, 10min,
        250ms);
    // A fatal assertion leaves only this function. The calling test goes on and reads outcomes
    // that may not be done.
    ASSERT_TRUE(all);
  }
  // Success gives an empty value and an Error gives its kind. Any other exception comes back as
  // ExchangeError, which no test here expects, so it fails the comparison and is not mistaken for
  // success.
  static std::optional<ErrorKind> kind_of(const Outcome& r) {
    if (!r.error) return std::nullopt;
    try {
      std::rethrow_exception(r.error);
    } catch (const Error& e) {
      return e.kind();
    } catch (...) {
    }
    return ErrorKind::ExchangeError;
  }
  std::size_t pings() const { return logged("GET", "/fapi/v1/ping").size(); }

  net::io_context ioc;
  VirtualClock clock;
  // Has to stay below clock, since members are initialised in the order of declaration and this
  // one reads the clock.
  const Clock::time_point origin = clock.steady();
};

TEST_F(VirtualTimeTest, TimeOutEndsARequestAtItsDeadlineAndTheClientGoesOn) {
  Client client(ioc.get_executor(), options(), clock);
  fake.add_fault({.path = "/fapi/v1/ping", .delay = 60s, .pass_through = true});
  auto stuck = start(client.ping());
  finish({stuck});
  EXPECT_EQ(kind_of(*stuck), ErrorKind::RequestTimeout);
  // No limit was given, so this is the client's default of 20 s, measured exactly because the
  // clock is virtual.
  EXPECT_EQ(stuck->at, 20s);

  auto next = start(client.ping());
  finish({next});
  EXPECT_EQ(kind_of(*next), std::nullopt);
  // Still 20 s: the second ping was answered without any virtual waiting, so the abandoned request
  // does not hold up the next one.
  EXPECT_EQ(next->at, 20s);
}

TEST_F(VirtualTimeTest, ACallsOwnTimeOutAppliesToItAlone) {
  Client client(ioc.get_executor(), options(), clock);
  fake.add_fault({.path = "/fapi/v1/time", .delay = 60s, .pass_through = true});
  // Both calls run on one client at the same time. The ping must finish at 0 s and not queue
  // behind the stuck request.
  auto sync = start(discard(client.load_time_difference({.timeout = 5s})));
  auto ping = start(client.ping());
  finish({sync, ping});
  EXPECT_EQ(kind_of(*ping), std::nullopt);
  EXPECT_EQ(ping->at, 0s);
  EXPECT_EQ(kind_of(*sync), ErrorKind::RequestTimeout);
  EXPECT_EQ(sync->at, 5s);

  // The short limit did not stay with the client.
  fake.add_fault({.path = "/fapi/v1/ping", .delay = 60s, .pass_through = true});
  auto later = start(client.ping());
  finish({later});
  EXPECT_EQ(kind_of(*later), ErrorKind::RequestTimeout);
  // The clock already stands at 5 s, and the default limit of 20 s on top gives 25 s. A leftover
  // short limit would have ended it at 10 s.
  EXPECT_EQ(later->at, 25s);
}

TEST_F(VirtualTimeTest, RetryAfterHoldsTheFollowingRequests) {
  struct Case {
    int status;
    ErrorKind kind;
  };
  const Case cases[] = {{429, ErrorKind::RateLimitExceeded}, {418, ErrorKind::DDoSProtection}};
  for (const auto& c : cases) {
    // The hold belongs to the client, so each status starts with a new one.
    Client client(ioc.get_executor(), options(), clock);
    // The clock and the log run on through both cases. The first case ends at 7 s, so the second
    // starts there and expects its patient ping at 14 s.
    const auto t0 = clock.steady() - origin;
    const std::size_t before = pings();
    fake.add_fault({.path = "/fapi/v1/ping", .http_status = c.status, .code = -1003, .msg = "Too many requests.",
                    .retry_after_seconds = 7});
    auto refused = start(client.ping());
    finish({refused});
    EXPECT_EQ(kind_of(*refused), c.kind) << c.status;

    // A call whose time-out ends before the hold does not wait for it and
    // sends nothing.
    auto hurried = start(client.ping({.timeout = 5s}));
    finish({hurried});
    // The call fails with the kind of the refusal that caused the hold, not as a time-out, and it
    // does so at once.
    EXPECT_EQ(kind_of(*hurried), c.kind) << c.status;
    EXPECT_EQ(hurried->at, t0) << c.status;
    EXPECT_EQ(pings(), before + 1) << c.status;

    auto patient = start(client.ping());
    finish({patient});
    EXPECT_EQ(kind_of(*patient), std::nullopt) << c.status;
    // The 7 s hold fits into the default limit of 20 s, so this call waits it out and is then
    // sent.
    EXPECT_EQ(patient->at, t0 + 7s) << c.status;
    EXPECT_EQ(pings(), before + 2) << c.status;
  }
}

TEST_F(VirtualTimeTest, TokenBucketPacesABurst) {
  ClientOptions o = options();
  o.rate_limit_per_second = 2.0;
  o.rate_limit_burst = 2.0;
  Client client(ioc.get_executor(), o, clock);
  std::vector<std::shared_ptr<Outcome>> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(start(client.ping()));
  // finish() takes an initializer list, which cannot be made from a vector, so the runs are
  // written out.
  finish({runs[0], runs[1], runs[2], runs[3], runs[4]});
  // The bucket starts full with two tokens, so two pings leave at once. At 2 tokens a second the
  // others follow every 500 ms, the fifth at 1500 ms.
  const Clock::duration expected[] = {0ms, 0ms, 500ms, 1000ms, 1500ms};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kind_of(*runs[i]), std::nullopt) << i;
    // Cut to whole milliseconds, so a tiny remainder from computing the token's due time does not
    // matter.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(runs[i]->at), expected[i]) << i;
  }
  EXPECT_EQ(pings(), 5u);
}

TEST_F(FakeExchangeTest, CancellationAbortsTheRequestAndPassesThrough) {
  net::io_context ioc;
  // No virtual clock is passed, so the limits below are real time.
  Client client(ioc.get_executor(), options());
  fake.add_fault({.path = "/fapi/v1/ping", .delay = 5s, .pass_through = true});
  net::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  // co_spawn takes the cancellation slot from its completion handler, so binding it there is what
  // connects the signal to the running coroutine.
  net::co_spawn(ioc, client.ping(), net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                  done = true;
                  error = e;
                }));
  const auto t0 = std::chrono::steady_clock::now();
  // Gives the request time to get under way. The fake holds its answer for 5 s, so the call cannot
  // be finished yet.
  ioc.run_for(100ms);
  ASSERT_FALSE(done);
  cancel.emit(net::cancellation_type::terminal);
  while (!done && std::chrono::steady_clock::now() - t0 < 3s) ioc.run_for(10ms);
  // The signal only starts the cancellation. The loop above has to keep running for the coroutine
  // to unwind and the handler to be called.
  ASSERT_TRUE(done);
  // Well below the 5 s delay, so it was the cancellation that ended the call and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // The abort must arrive as Asio's own error and not wrapped in an exchange Error, so a caller
    // can tell its own cancellation from a network failure.
    EXPECT_EQ(e.code(), net::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "cancellation did not pass through as operation_aborted";
  }
}

}  // namespace
}  // namespace orvane::exchange::test
