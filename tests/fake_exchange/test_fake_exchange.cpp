// The fake exchange holds orders to the exchange's rules and keeps its
// account the way the exchange does. Orders go in raw (signed, but not
// rounded by the client) so that every rule can be reached.

#include "tests/fake_exchange/fake_exchange.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "exchange/blocking_client.hpp"

namespace orvane::fake {
namespace {

using exchange::BlockingClient;
using exchange::ClientOptions;
using exchange::HttpMethod;
using exchange::Params;

// Key and secret come from the exchange's own config, so requests signed with them verify. Every
// test here calls this after start().
ClientOptions options_for(const FakeExchange& x) {
  ClientOptions o;
  o.api_key = x.config().api_key;
  o.secret = x.config().api_secret;
  o.base_url = x.base_url();
  o.enable_rate_limit = false;
  return o;
}

// The exchange's answer to a raw request: the body, or the error.
struct Answer {
  // Null when the request was refused.
  Json body;
  bool refused = false;
  // Empty for an accepted request; the case tables use the same convention, so the two optionals
  // compare directly.
  std::optional<int> code;
  int status = 200;
};

// Goes through the client's private request, which signs the parameters as given. Only the
// client's own error becomes an Answer; any other exception leaves here and fails the test. The
// 200 of an accepted request is filled in, not read from the reply.
Answer send(BlockingClient& c, HttpMethod method, const std::string& path, Params p) {
  try {
    return {c.run(c.async().private_request(method, path, std::move(p))), false, std::nullopt, 200};
  } catch (const exchange::Error& e) {
    return {Json(), true, e.code(), e.http_status()};
  }
}

// Values are passed as text, so "0.0015" or "60000.05" reaches the exchange digit for digit. A
// null argument leaves its parameter out altogether, which is how the case without a time in force
// is made; a reduce-only market order passes null for both price and tif.
Params order(const char* symbol, const char* side, const char* type, const char* qty, const char* price = nullptr,
             const char* tif = nullptr, const char* reduce_only = nullptr) {
  Params p;
  p.add("symbol", symbol).add("side", side).add("type", type).add("quantity", qty);
  if (price) p.add("price", price);
  if (tif) p.add("timeInForce", tif);
  if (reduce_only) p.add("reduceOnly", reduce_only);
  return p;
}

TEST(FakeExchangeOrders, TheExchangesRulesDecide) {
  struct Case {
    const char* name;
    std::function<void(FakeExchange&)> setup;
    Params params;
    std::optional<int> code;  // nullopt: accepted
    const char* status;       // of an accepted order
  };
  const auto none = [](FakeExchange&) {};
  // A long of 0.01, so that selling 0.01 reduce-only closes it exactly and selling 0.02 goes
  // beyond it.
  const auto long_btc = [](FakeExchange& x) { x.set_position("BTCUSDT", 0.01, 60000.0); };
  // Book of BTCUSDT: best bid 59999.90, best ask 60000.00; minimum notional
  // 100; step 0.001; tick 0.10.
  const Case cases[] = {
      {"post-only that would trade", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "60000.0", "GTX"), -5022, nullptr},
      {"post-only below the ask rests", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "59999.9", "GTX"), {}, "NEW"},
      {"GTC that crosses trades at once", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "60000.1", "GTC"), {},
       "FILLED"},
      {"IOC that does not cross expires", none, order("BTCUSDT", "SELL", "LIMIT", "0.002", "60100", "IOC"), {},
       "EXPIRED"},
      {"reduce-only while flat", none, order("BTCUSDT", "SELL", "MARKET", "0.002", nullptr, nullptr, "true"), -2022,
       nullptr},
      {"reduce-only that would increase", long_btc, order("BTCUSDT", "BUY", "MARKET", "0.002", nullptr, nullptr, "true"),
       -2022, nullptr},
      {"reduce-only beyond the position", long_btc,
       order("BTCUSDT", "SELL", "MARKET", "0.02", nullptr, nullptr, "true"), -2022, nullptr},
      {"reduce-only within the position", long_btc,
       order("BTCUSDT", "SELL", "MARKET", "0.01", nullptr, nullptr, "true"), {}, "FILLED"},
      {"notional below the minimum", none, order("BTCUSDT", "BUY", "LIMIT", "0.001", "59000", "GTC"), -4164, nullptr},
      {"reduce-only is exempt from the minimum", long_btc,
       order("BTCUSDT", "SELL", "LIMIT", "0.001", "61000", "GTC", "true"), {}, "NEW"},
      {"quantity off the step", none, order("BTCUSDT", "BUY", "MARKET", "0.0015"), -1111, nullptr},
      {"quantity of zero", none, order("SOLUSDT", "BUY", "MARKET", "0"), -4003, nullptr},
      {"price off the tick", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "60000.05", "GTC"), -4014, nullptr},
      {"price finer than the tick", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "60000.123", "GTC"), -1111,
       nullptr},
      {"margin insufficient", none, order("BTCUSDT", "BUY", "MARKET", "10"), -2019, nullptr},
      {"unknown symbol", none, order("XYZUSDT", "BUY", "MARKET", "1"), -1121, nullptr},
      {"side", none, order("BTCUSDT", "LONG", "MARKET", "0.002"), -1117, nullptr},
      {"limit without time in force", none, order("BTCUSDT", "BUY", "LIMIT", "0.002", "59000"), -1102, nullptr},
      {"hedge mode needs a position side", [](FakeExchange& x) { x.set_hedge_mode(true); },
       order("BTCUSDT", "BUY", "MARKET", "0.002"), -4061, nullptr},
  };
  for (const auto& c : cases) {
    FakeExchange x;
    c.setup(x);
    x.start();
    BlockingClient client(options_for(x));
    const Answer a = send(client, HttpMethod::Post, "/fapi/v1/order", c.params);
    EXPECT_EQ(a.refused, c.code.has_value()) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    // The expected status is a null pointer in the refused rows, so it may be compared only when
    // the row expects acceptance.
    if (!c.code) {
      // The default "" turns a missing status into a failed comparison instead of an exception.
      EXPECT_EQ(a.body.value("status", ""), c.status) << c.name;
    }
  }
}

TEST(FakeExchangeOrders, MarketOrdersFillAtTheBookAndKeepTheAverageEntry) {
  FakeExchange x;
  x.start();
  BlockingClient client(options_for(x));
  // The asks are two thin levels, so a buy of 0.02 has to walk the book: 0.01 at 60000 and 0.01 at
  // 60010, on average 60005.
  x.set_book("BTCUSDT", {{59990.0, 1.0}}, {{60000.0, 0.01}, {60010.0, 0.02}});

  const Answer first = send(client, HttpMethod::Post, "/fapi/v1/order", order("BTCUSDT", "BUY", "MARKET", "0.02"));
  ASSERT_FALSE(first.refused);
  EXPECT_NEAR(std::stod(first.body["avgPrice"].get<std::string>()), 60005.0, 1e-6);
  EXPECT_NEAR(x.position("BTCUSDT").entry_price, 60005.0, 1e-6);

  // A new book replaces the levels, so the next buy fills wholly at 61000.
  x.set_book("BTCUSDT", {{59990.0, 1.0}}, {{61000.0, 1.0}});
  send(client, HttpMethod::Post, "/fapi/v1/order", order("BTCUSDT", "BUY", "MARKET", "0.01"));
  EXPECT_DOUBLE_EQ(x.position("BTCUSDT").amount, 0.03);
  // The entry is weighted by quantity: (1200.10 + 610) / 0.03 = 60336.67.
  EXPECT_NEAR(x.position("BTCUSDT").entry_price, (0.02 * 60005.0 + 0.01 * 61000.0) / 0.03, 1e-6);

  // The same position read through the REST answer and the client's reader, which names the market
  // BTC/USDT:USDT.
  const auto positions = client.fetch_positions({"BTC/USDT:USDT"});
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_NEAR(positions[0]["entryPrice"].get<double>(), 60336.66666667, 1e-6);

  // Selling beyond the position turns it: the rest opens short at the fill.
  send(client, HttpMethod::Post, "/fapi/v1/order", order("BTCUSDT", "SELL", "MARKET", "0.05"));
  // 0.03 long less 0.05 sold leaves 0.02 short. The old average entry goes with the closed long;
  // the short's entry is the bid it sold at, 59990.
  EXPECT_DOUBLE_EQ(x.position("BTCUSDT").amount, -0.02);
  EXPECT_DOUBLE_EQ(x.position("BTCUSDT").entry_price, 59990.0);
  // Only the 0.03 that closed the long realises a result: 1799.70 - 1810.10 = -10.40.
  const double realised = 0.03 * (59990.0 - (0.02 * 60005.0 + 0.01 * 61000.0) / 0.03);
  // The fee of 0.04% is charged on the notional of all three fills, including the part of the sale
  // that opened the short: 0.0004 * 4809.60 = 1.92384. The balance ends at 9987.67616.
  const double fees = 0.0004 * (0.02 * 60005.0 + 0.01 * 61000.0 + 0.05 * 59990.0);
  EXPECT_NEAR(x.balance(), 10000.0 + realised - fees, 1e-6);
}

TEST(FakeExchangeOrders, RestingOrdersFillWhenTheTestSays) {
  FakeExchange x;
  x.start();
  BlockingClient client(options_for(x));
  const Answer placed =
      send(client, HttpMethod::Post, "/fapi/v1/order", order("ETHUSDT", "BUY", "LIMIT", "0.1", "2990", "GTC"));
  ASSERT_FALSE(placed.refused);
  const std::int64_t id = placed.body["orderId"].get<std::int64_t>();
  EXPECT_EQ(x.open_orders("ETHUSDT").size(), 1u);

  // Fills 0.04 of the 0.1 at the order's own limit price, whatever the book shows; the order stays
  // open for the rest.
  ASSERT_TRUE(x.fill_order(id, 0.04));
  EXPECT_EQ(x.order(id)->status, "PARTIALLY_FILLED");
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").amount, 0.04);
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").entry_price, 2990.0);
  const auto open = client.fetch_open_orders("ETH/USDT:USDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_DOUBLE_EQ(open[0]["filled"].get<double>(), 0.04);

  // Without a quantity the whole remainder is filled, here 0.06.
  ASSERT_TRUE(x.fill_order(id));
  EXPECT_EQ(x.order(id)->status, "FILLED");
  EXPECT_TRUE(x.open_orders("ETHUSDT").empty());
  // A filled order has nothing left, so another fill reports false.
  EXPECT_FALSE(x.fill_order(id));
  // Both partial fills pay the resting order's rate of 0.02%, half of what the market orders above
  // pay: 299 * 0.0002 = 0.0598.
  EXPECT_NEAR(x.balance(), 10000.0 - 0.1 * 2990.0 * 0.0002, 1e-9);
}

// What the exchange does to a position and an order without the trader's
// say: an accepted market order that executes nothing or only part (no
// liquidity, price protection), a position partly liquidated, a market whose
// minimum quantity lies above its step.
TEST(FakeExchangeOrders, ExpiredOrdersLiquidationsAndMinimums) {
  // Rows with a code leave status and executed empty, since those are read only from an accepted
  // order.
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::function<void(FakeExchange&)> act;  // after the long 0.1 ETH is held
    const char* qty;                         // a market sell then sent
    std::optional<int> code;                 // its refusal
    std::string status;                      // else its status
    std::string executed;
    double left;  // ETH held afterwards
  };
  const Case cases[] = {
      {"accepted, nothing executed", Fault{.path = "/fapi/v1/order", .expire = true}, {}, "0.1", {}, "EXPIRED",
       "0.000", 0.1},
      {"accepted, part executed", Fault{.path = "/fapi/v1/order", .expire = true, .executes = 0.04}, {}, "0.1", {},
       "EXPIRED", "0.040", 0.06},
      {"no fault: all of it", std::nullopt, {}, "0.1", {}, "FILLED", "0.100", 0.0},
      {"liquidated to 0.03 first", std::nullopt, [](FakeExchange& x) { x.liquidate("ETHUSDT", 0.03); }, "0.03", {},
       "FILLED", "0.030", 0.0},
      {"below a minimum above the step", std::nullopt, [](FakeExchange& x) { x.set_min_qty("ETHUSDT", "0.2"); }, "0.1",
       -4004, "", "", 0.1},
  };
  for (const auto& c : cases) {
    FakeExchange x;
    x.start();
    BlockingClient client(options_for(x));
    x.set_position("ETHUSDT", 0.1, 3000.0);
    x.set_mark("ETHUSDT", 2900.0);
    // Runs once the position exists, because a liquidation needs something to reduce; most rows
    // have no act.
    if (c.act) c.act(x);
    if (c.fault) x.add_fault(*c.fault);
    // Taken after the act, so that only the order itself can change the balance from here on.
    const double before = x.balance();
    const Answer a = send(client, HttpMethod::Post, "/fapi/v1/order", order("ETHUSDT", "SELL", "MARKET", c.qty));
    EXPECT_EQ(a.code, c.code) << c.name;
    if (!c.code) {
      EXPECT_EQ(a.body["status"], c.status) << c.name;
      // The executed quantity is text with the step's three decimals, hence "0.040" and not
      // "0.04".
      EXPECT_EQ(a.body["executedQty"], c.executed) << c.name;
      EXPECT_TRUE(x.open_orders().empty()) << c.name;  // nothing of it rests
    }
    EXPECT_DOUBLE_EQ(x.position("ETHUSDT").amount, c.left) << c.name;
    // An order that executed nothing must book neither a fee nor a realised result.
    if (c.status == "EXPIRED" && c.executed == "0.000") {
      EXPECT_DOUBLE_EQ(x.balance(), before) << c.name;
    }
  }
  // The liquidation alone, booked at the mark.
  FakeExchange x;
  x.start();
  x.set_position("ETHUSDT", -0.1, 3000.0);
  x.set_mark("ETHUSDT", 3100.0);
  // The size given is what remains, not what is closed, and it carries no sign: a short of 0.1
  // becomes -0.03, so 0.07 is closed.
  x.liquidate("ETHUSDT", 0.03);
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").amount, -0.03);
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").entry_price, 3000.0);
  // Closing 0.07 of a short at 3100 against an entry of 3000 loses 7, and no fee is added: 9993.
  // The entry of the remaining part does not move.
  EXPECT_NEAR(x.balance(), 10000.0 - 0.07 * 100.0, 1e-9);
}

// The signature's verdict is logged apart from the answer: a wrong key with the right secret is
// refused with -2015 but still logged as Valid. A positive skew makes the request look old to the
// exchange, a negative one makes it look early.
TEST(FakeExchangeAuth, KeySignatureAndTimestampAreChecked) {
  struct Case {
    const char* name;
    std::function<void(FakeExchange&, ClientOptions&)> setup;
    bool sign;
    std::optional<int> code;
    LoggedRequest::Signature logged;
  };
  const Case cases[] = {
      {"valid", [](auto&, auto&) {}, true, {}, LoggedRequest::Signature::Valid},
      {"wrong secret", [](auto&, ClientOptions& o) { o.secret = "not-the-secret"; }, true, -1022,
       LoggedRequest::Signature::Invalid},
      {"wrong key", [](auto&, ClientOptions& o) { o.api_key = "not-the-key"; }, true, -2015,
       LoggedRequest::Signature::Valid},
      {"no key, no signature", [](auto&, auto&) {}, false, -2014, LoggedRequest::Signature::None},
      {"older than the receive window", [](FakeExchange& x, auto&) { x.set_time_skew_ms(25000); }, true, -1021,
       LoggedRequest::Signature::Valid},
      {"ahead of the server", [](FakeExchange& x, auto&) { x.set_time_skew_ms(-2000); }, true, -1021,
       LoggedRequest::Signature::Valid},
  };
  for (const auto& c : cases) {
    FakeExchange x;
    x.start();
    ClientOptions o = options_for(x);
    // Must come before the client is built, since a row may change the key or secret in its
    // options.
    c.setup(x, o);
    BlockingClient client(o);
    std::optional<int> code;
    try {
      // The public request carries neither key nor signature, which gives the unsigned row.
      if (c.sign)
        client.run(client.async().private_request(HttpMethod::Get, "/fapi/v3/account"));
      else
        client.run(client.async().public_request(HttpMethod::Get, "/fapi/v3/account"));
    } catch (const exchange::Error& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.code) << c.name;
    const auto log = x.requests();
    // Refused requests are logged too, and exactly one entry shows that the client sent nothing
    // else and did not retry.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].signature, c.logged) << c.name;
    // The log keeps the verdict, not the signature parameter itself.
    EXPECT_FALSE(log[0].param("signature").has_value()) << c.name;
    EXPECT_EQ(log[0].api_key_sent, c.sign) << c.name;
  }
}

TEST(FakeExchangeFaults, AnOrderCanBePlacedAlthoughItsAnswerIsLost) {
  FakeExchange x;
  x.start();
  BlockingClient client(options_for(x));
  // With after_processing the order is carried out first and only its answer is replaced by the
  // 503, so the client sees a refusal while the position has already changed.
  x.add_fault({.path = "/fapi/v1/order", .http_status = 503, .after_processing = true});
  const Answer a = send(client, HttpMethod::Post, "/fapi/v1/order", order("ETHUSDT", "BUY", "MARKET", "0.01"));
  EXPECT_TRUE(a.refused);
  EXPECT_EQ(a.status, 503);
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").amount, 0.01);
  const auto log = x.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().status, 503);
}

// A fault limited by parameters answers only the requests that carry them:
// here the market orders of one symbol.
TEST(FakeExchangeFaults, ParametersNarrowAFault) {
  FakeExchange x;
  x.start();
  BlockingClient client(options_for(x));
  // All listed parameters must match: the BTCUSDT market order shares the type but not the symbol,
  // and goes through. With times at -1 the fault does not wear out, so both ETHUSDT orders are
  // refused, before they touch the position.
  x.add_fault({.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "ETHUSDT"}, {"type", "MARKET"}},
               .times = -1, .code = -2019, .msg = "Margin is insufficient."});
  EXPECT_FALSE(send(client, HttpMethod::Post, "/fapi/v1/order", order("BTCUSDT", "BUY", "MARKET", "0.002")).refused);
  EXPECT_TRUE(send(client, HttpMethod::Post, "/fapi/v1/order", order("ETHUSDT", "BUY", "MARKET", "0.01")).refused);
  EXPECT_TRUE(send(client, HttpMethod::Post, "/fapi/v1/order", order("ETHUSDT", "BUY", "MARKET", "0.01")).refused);
  EXPECT_DOUBLE_EQ(x.position("BTCUSDT").amount, 0.002);
  EXPECT_DOUBLE_EQ(x.position("ETHUSDT").amount, 0.0);
  const auto log = x.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().code, -2019);

  // A fault that lets the first matching request through.
  x.clear_faults();
  // skip lets one matching request pass, then the fault answers once and is used up. The three
  // calls below therefore depend on their order: pass, throw, pass.
  x.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .skip = 1, .http_status = 503, .code = -1001,
               .msg = "Internal error."});
  EXPECT_NO_THROW(client.fetch_positions({"ETH/USDT:USDT"}));
  EXPECT_THROW(client.fetch_positions({"ETH/USDT:USDT"}), exchange::Error);
  EXPECT_NO_THROW(client.fetch_positions({"ETH/USDT:USDT"}));
}

TEST(FakeExchangeProgram, ServesItsConfigAndStopsOnTerm) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/fake-exchange-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string config = std::string(dir) + "/config.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(config) << R"({"api_key": "prog-key-0123456789", "api_secret": "prog-secret-0123456789",
    "balance": 500, "marks": {"ETHUSDT": 3100}, "positions": {"ETHUSDT": {"amount": -0.2, "entry_price": 3050}}})";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Port 0 lets the system pick a free port; the program's first line of output tells which. The
    // cast is needed because a variadic call would not turn a bare null into a pointer.
    execl(FAKE_EXCHANGE_EXE, FAKE_EXCHANGE_EXE, "--port", "0", "--config", config.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves without running the exit handlers copied from the
    // test process.
    _exit(127);
  }
  // The parent must give up its write end, or the read below would never see the end of the pipe
  // if the program died without printing.
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  char line[256] = {};
  // Blocks until the program reports its address, which also serves as the wait for it to be
  // ready.
  ASSERT_NE(fgets(line, sizeof line, from), nullptr);
  const std::string text(line);
  const std::string prefix = "fake_exchange listening on ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;

  ClientOptions o;
  o.api_key = "prog-key-0123456789";
  o.secret = "prog-secret-0123456789";
  o.base_url = text.substr(prefix.size(), text.find('\n') - prefix.size());
  {
    // The scope ends the client before the program is told to stop.
    BlockingClient client(o);
    const auto positions = client.fetch_positions({"ETH/USDT:USDT"});
    ASSERT_EQ(positions.size(), 1u);
    // The config's amount of -0.2 comes back as a side and an unsigned size.
    EXPECT_EQ(positions[0]["side"], "short");
    EXPECT_DOUBLE_EQ(positions[0]["contracts"].get<double>(), 0.2);
    EXPECT_DOUBLE_EQ(positions[0]["markPrice"].get<double>(), 3100.0);
    const Json state = client.run(client.async().public_request(HttpMethod::Get, "/_fake/state"));
    EXPECT_DOUBLE_EQ(state["balance"].get<double>(), 500.0);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed only after the program has exited, as writing to a pipe without a reader would raise
  // SIGPIPE in it.
  fclose(from);
  // Death by the signal itself would fail here: the program has to handle SIGTERM and exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(config.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace orvane::fake
