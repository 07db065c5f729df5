// The collector's REST side against the in-process fake exchange, in
// virtual time that stands still while a request is on the network.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <regex>

#include "market_data/collector_exchange.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/fake_exchange/streams/stream_server.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Levels = std::vector<Level>;

// Symbols are written here as the collector names them; requests carry the exchange's own form, so
// "BTC/USDT:USDT" goes out as "BTCUSDT". XRP is the one the fake exchange does not list, which
// makes every call for it fail.
const std::string BTC = "BTC/USDT:USDT";
const std::string ETH = "ETH/USDT:USDT";
const std::string SOL = "SOL/USDT:USDT";
const std::string BNB = "BNB/USDT:USDT";
const std::string XRP = "XRP/USDT:USDT";
// BTC and ETH are also trading symbols in some tests, and the order differs from theirs on purpose
// of the checks below: followed symbols are the trading ones first, then those context ones not
// yet listed. Trading {BTC, ETH} gives BTC, ETH, SOL, BNB; trading {BTC, XRP} gives BTC, XRP, SOL,
// BNB, ETH.
const std::vector<std::string> kContext = {BTC, SOL, BNB, ETH};

// The fake exchange's own book of BTC, best first.
const Levels kBtcBids = {{59999.9, 2.0}, {59999.8, 4.0}, {59999.0, 10.0}};
const Levels kBtcAsks = {{60000.0, 1.5}, {60000.1, 3.0}, {60001.0, 10.0}};

// Builds a collector wired to a fake exchange and a fake stream server, all on one virtual clock.
// A test prepares faults, books or positions, drives a collector coroutine to its end with run(),
// then compares the requests the exchange received, the captured lines and the collector's public
// state. Callbacks hold `this` and members refer to each other, so a Side has to stay where it was
// built.
struct Side {
  Side(std::vector<std::string> trading, std::vector<std::string> context = kContext, bool keys = true,
       bool testnet = false) {
    clock.hold_during_io(true);
    // The exchange reads the collector's wall clock, so both agree on the time even after a test
    // steps it.
    fx.set_clock([this] { return clock.shared_wall(); });
    fx.start();
    endpoints.fapi_url = fx.base_url();
    endpoints.fstream_url = streams.root_url();
    endpoints.broker_id = "BROKER1";
    CollectorSettings s;
    // Without keys the settings hold no credentials: the leverage call then fails before anything
    // is sent, while depth snapshots still work.
    if (keys) {
      s.api_key = fx.config().api_key;
      s.api_secret = fx.config().api_secret;
    }
    s.symbols = std::move(trading);
    s.context_symbols = std::move(context);
    s.leverage = 5;
    s.testnet = testnet;
    // Built last, once the endpoints point at the local servers; changing `endpoints` afterwards
    // calls for a new collector, as ClientSettings does.
    c = std::make_unique<VelmoraDataCollector>(ioc.get_executor(), clock, endpoints, s);
  }
  ~Side() {
    // stop() is a coroutine and needs the event loop, the clock and both servers, so it runs here,
    // before any member is destroyed.
    run(c->stop());
    streams.stop();
  }

  void run(net::awaitable<void> op) { test::run_async(ioc, clock, std::move(op), 1h); }
  // The cast to a reference throws std::bad_cast if the collector holds another kind of exchange,
  // so a test cannot go on with the wrong one.
  RestCollectorExchange& rest() { return dynamic_cast<RestCollectorExchange&>(*c->exchange); }

  // The requests of one method and path: the `param` of each, in order.
  std::vector<std::string> sent(const std::string& method, const std::string& path, const std::string& param) const {
    // A request lacking the parameter still adds an entry, "-", so the result's size is the number
    // of matching requests and its order is the order of arrival.
    std::vector<std::string> out;
    for (const auto& r : fx.requests())
      if (r.method == method && r.path == path) out.push_back(r.param(param).value_or("-"));
    return out;
  }
  std::vector<std::string> lines() const { return out.lines(); }
  // Bids first, then asks, at most 20 levels a side. at() throws for a symbol that has no book,
  // whereas an empty book gives two empty sides.
  std::pair<Levels, Levels> book(const std::string& sym) const { return c->books.at(sym).top_levels(20); }

  // Order of declaration matters: members are destroyed from the last to the first, so the
  // collector goes before the servers, loop and clock it uses, and the sink outlives everything
  // that may print.
  test::CaptureSink out;
  VirtualClock clock{1750000000.0};  // 2025-06-15T15:06:40Z
  net::io_context ioc;
  fake::FakeExchange fx;
  fake::StreamServer streams{ioc, clock};
  exchange::Endpoints endpoints = exchange::Endpoints::defaults();
  std::unique_ptr<VelmoraDataCollector> c;
};

// The starting time of the clock. It can be compared exactly because requests take no virtual
// time, however long they really last.
const std::string kStamp = "[2025-06-15T15:06:40] ";

// Leverage on each trading symbol in order, then one depth snapshot of 20
// levels per followed symbol, whose levels become the book.
TEST(CollectorExchange, LeverageThenOneSnapshotPerSymbol) {
  Side s({BTC, ETH});
  s.c->books[SOL].apply_snapshot({{"1", "1"}}, {{"2", "1"}});  // replaced whole
  s.run(s.c->_configure_exchange());
  s.run(s.c->initialize_books());

  // Leverage goes to the two trading symbols alone, although four symbols are followed and get
  // snapshots.
  EXPECT_EQ(s.sent("POST", "/fapi/v1/leverage", "symbol"), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(s.sent("POST", "/fapi/v1/leverage", "leverage"), (std::vector<std::string>{"5", "5"}));
  EXPECT_EQ(s.fx.leverage("ETHUSDT"), 5);
  EXPECT_EQ(s.sent("GET", "/fapi/v1/depth", "symbol"),
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT"}));
  EXPECT_EQ(s.sent("GET", "/fapi/v1/depth", "limit"), (std::vector<std::string>(4, "20")));
  EXPECT_EQ(s.book(BTC), std::make_pair(kBtcBids, kBtcAsks));
  EXPECT_EQ(s.book(SOL).first.front(), (Level{149.99, 2.0}));
  EXPECT_EQ(s.lines(), (std::vector<std::string>{kStamp + "Initial snapshot loaded for BTC/USDT:USDT (last_u=0)",
                                                 kStamp + "Initial snapshot loaded for ETH/USDT:USDT (last_u=0)",
                                                 kStamp + "Initial snapshot loaded for SOL/USDT:USDT (last_u=0)",
                                                 kStamp + "Initial snapshot loaded for BNB/USDT:USDT (last_u=0)"}));
  // at() also demands that each followed symbol has an entry: a missing one throws instead of
  // passing as a default 0.
  for (const auto& sym : s.c->all_symbols) EXPECT_EQ(s.c->last_u.at(sym), 0) << sym;
}

// A snapshot's texts reach the book as the same reals.
TEST(CollectorExchange, SnapshotLevelsReachTheBookUnchanged) {
  Side s({BTC}, {});
  s.fx.set_book("BTCUSDT", {{97.35, 0.25}, {97.3, 1e-3}}, {{97.45, 1234.5}});
  s.run(s.c->initialize_books());
  EXPECT_EQ(s.book(BTC), std::make_pair(Levels{{97.35, 0.25}, {97.3, 0.001}}, Levels{{97.45, 1234.5}}));

  // Levels leave the JSON as pairs of texts, price then size. The small size 3e-08 checks that a
  // number written with an exponent keeps that form.
  const nlohmann::ordered_json side = nlohmann::ordered_json::parse("[[97.35, 0.25], [0.1, 3e-08]]");
  EXPECT_EQ(snapshot_levels(side), (std::vector<std::pair<std::string, std::string>>{{"97.35", "0.25"}, {"0.1", "3e-08"}}));
  // A null value, such as a side absent from the reply, counts as no levels; a level without
  // exactly two values is an error.
  EXPECT_TRUE(snapshot_levels(nlohmann::ordered_json()).empty());
  EXPECT_THROW(snapshot_levels(nlohmann::ordered_json::parse("[[1, 2, 3]]")), std::runtime_error);
}

// Each symbol's call fails on its own, one line each, and the next symbol
// follows.
TEST(CollectorExchange, FailuresPerSymbol) {
  // Lines are compared whole and in order, so an unexpected extra line fails the case. Books are
  // compared just for the symbols listed.
  struct Case {
    const char* name;
    std::vector<std::string> trading;
    bool keys;
    std::function<void(Side&)> setup;
    std::vector<std::string> lines;  // printed lines, stamps replaced by "[T] "
    std::map<std::string, std::pair<Levels, Levels>> books;
  };
  // The numeric form of what prefill() plants as text. The old level tells a book left alone from
  // one that was emptied or replaced.
  const Levels kOld = {{1.0, 1.0}};
  const auto prefill = [&](Side& s, const std::string& sym) { s.c->books[sym].apply_snapshot({{"1", "1"}}, {{"1", "1"}}); };
  const std::string no_key = R"(binanceusdm POST /fapi/v1/leverage not sent: requires "apiKey" and "secret" credentials)";
  // A fault is used up by one request: in the refused leverage case BTC takes it and ETH succeeds,
  // silently, since a leverage that was set prints nothing. The unknown XRP still has a book, with
  // both sides empty.
  const Case cases[] = {
      {"no credentials: leverage fails, public snapshots do not",
       {BTC, ETH},
       false,
       [](Side&) {},
       {"Leverage set failed BTC/USDT:USDT: " + no_key, "Leverage set failed ETH/USDT:USDT: " + no_key,
        "[T] Initial snapshot loaded for BTC/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for ETH/USDT:USDT (last_u=0)",
        "[T] Initial snapshot loaded for SOL/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for BNB/USDT:USDT (last_u=0)"},
       {{BTC, {kBtcBids, kBtcAsks}}}},
      {"a symbol the exchange does not know, between two it knows",
       {BTC, XRP},
       true,
       [](Side&) {},
       {"Leverage set failed XRP/USDT:USDT: binanceusdm does not have market symbol XRP/USDT:USDT",
        "[T] Initial snapshot loaded for BTC/USDT:USDT (last_u=0)",
        "Initial snapshot failed XRP/USDT:USDT: binanceusdm does not have market symbol XRP/USDT:USDT",
        "[T] Initial snapshot loaded for SOL/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for BNB/USDT:USDT (last_u=0)",
        "[T] Initial snapshot loaded for ETH/USDT:USDT (last_u=0)"},
       {{BTC, {kBtcBids, kBtcAsks}}, {XRP, {{}, {}}}}},
      {"the exchange refuses one leverage",
       {BTC, ETH},
       true,
       [](Side& s) { s.fx.add_fault({.path = "/fapi/v1/leverage", .code = -4028, .msg = "Leverage 5 is not valid"}); },
       {"Leverage set failed BTC/USDT:USDT: binanceusdm {\"code\":-4028,\"msg\":\"Leverage 5 is not valid\"}",
        "[T] Initial snapshot loaded for BTC/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for ETH/USDT:USDT (last_u=0)",
        "[T] Initial snapshot loaded for SOL/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for BNB/USDT:USDT (last_u=0)"},
       {}},
      {"a level of three values fails that snapshot and leaves the book",
       {BTC, ETH},
       true,
       [&](Side& s) {
         prefill(s, BTC);
         // Status 200 makes the reply count as a success, so the failure comes from checking the
         // levels. BTC is the first symbol asked for and takes the fault; the others get the
         // normal book.
         s.fx.add_fault({.path = "/fapi/v1/depth", .http_status = 200,
                         .raw_body = R"({"lastUpdateId":7,"bids":[["1","2","3"]],"asks":[]})"});
       },
       {"Initial snapshot failed BTC/USDT:USDT: binanceusdm order book level without exactly two values",
        "[T] Initial snapshot loaded for ETH/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for SOL/USDT:USDT (last_u=0)",
        "[T] Initial snapshot loaded for BNB/USDT:USDT (last_u=0)"},
       {{BTC, {kOld, kOld}}}},
      {"a snapshot without bids empties the bid side",
       {BTC, ETH},
       true,
       [&](Side& s) {
         // The planted bid is what makes the check meaningful: in a fresh book the bid side would
         // be empty whether or not the snapshot cleared it.
         prefill(s, ETH);
         s.fx.set_book("ETHUSDT", {}, {{3000.5, 1.0}});
       },
       {"[T] Initial snapshot loaded for BTC/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for ETH/USDT:USDT (last_u=0)",
        "[T] Initial snapshot loaded for SOL/USDT:USDT (last_u=0)", "[T] Initial snapshot loaded for BNB/USDT:USDT (last_u=0)"},
       {{ETH, {{}, {{3000.5, 1.0}}}}}},
  };
  // Stamps are replaced and not removed, because the failure lines of these two calls carry none
  // and the comparison has to keep that difference.
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )");
  for (const auto& k : cases) {
    // A new Side for each case, so that faults, books and printed lines do not carry over.
    Side s(k.trading, kContext, k.keys);
    k.setup(s);
    s.run(s.c->_configure_exchange());
    s.run(s.c->initialize_books());
    std::vector<std::string> lines;
    for (const auto& l : s.lines()) lines.push_back(std::regex_replace(l, stamp, "[T] "));
    EXPECT_EQ(lines, k.lines) << k.name;
    for (const auto& [sym, book] : k.books) EXPECT_EQ(s.book(sym), book) << k.name << " " << sym;
  }
}

// Only the "[CRITICAL]" line is throttled, per symbol, to one per 300 s;
// every call fetches and re-seeds, and leaves last_u at 0.
TEST(CollectorExchange, ResetSymbol) {
  Side s({BTC, ETH}, {});
  const auto critical = [&] {
    std::vector<std::string> found;
    for (const auto& l : s.lines())
      if (l.find("[CRITICAL]") != std::string::npos) found.push_back(l);
    return found;
  };
  const auto line = [](const std::string& stamp, const std::string& sym) {
    return "[" + stamp + "] [CRITICAL] Resetting book for " + sym +
           " due to sequence gap/error. (Suppressing further logs for 5m)";
  };
  // Stale values that a successful reset must get rid of: the id goes to 0 and the planted levels
  // give way to the exchange's book.
  s.c->last_u[BTC] = 42;
  s.c->books[BTC].apply_snapshot({{"1", "1"}}, {{"2", "1"}});
  s.run(s.c->_reset_symbol(BTC));
  EXPECT_EQ(s.c->last_u[BTC], 0);
  EXPECT_EQ(s.book(BTC), std::make_pair(kBtcBids, kBtcAsks));
  s.clock.step_wall(300.0);
  s.run(s.c->_reset_symbol(BTC));  // exactly 300 s later: quiet
  s.run(s.c->_reset_symbol(ETH));  // another symbol has its own line
  // Now 300.5 s after BTC's first line, so a new one is due. The quiet call half a second earlier
  // did not restart the period: it counts from the last printed line, not from the last reset. The
  // stamp shows whole seconds, hence 15:11:40 again.
  s.clock.step_wall(0.5);
  s.run(s.c->_reset_symbol(BTC));
  EXPECT_EQ(critical(), (std::vector<std::string>{line("2025-06-15T15:06:40", BTC), line("2025-06-15T15:11:40", ETH),
                                                  line("2025-06-15T15:11:40", BTC)}));
  // Four resets, four fetches: the second BTC one is here although it printed no line.
  EXPECT_EQ(s.sent("GET", "/fapi/v1/depth", "symbol"),
            (std::vector<std::string>{"BTCUSDT", "BTCUSDT", "ETHUSDT", "BTCUSDT"}));
  ASSERT_TRUE(s.c->_last_reset_log.has_value());
  EXPECT_EQ(s.c->_last_reset_log->size(), 2u);

  // A failed re-seed says so and leaves book and id as they were.
  s.c->last_u[BTC] = 9;
  // The clock has not moved since BTC's last "[CRITICAL]" line, so this reset prints just its
  // failure. That makes four lines in all: three critical ones and this.
  s.fx.add_fault({.path = "/fapi/v1/depth", .http_status = 503, .raw_body = "busy"});
  s.run(s.c->_reset_symbol(BTC));
  EXPECT_EQ(s.lines().back().rfind("[2025-06-15T15:11:40] Reset failed for BTC/USDT:USDT: ", 0), 0u) << s.lines().back();
  EXPECT_EQ(s.c->last_u[BTC], 9);
  EXPECT_EQ(s.book(BTC), std::make_pair(kBtcBids, kBtcAsks));
  EXPECT_EQ(s.lines().size(), 4u);  // no "Reset complete": the client's book has no lastUpdateId
}

// Position and balance queries give nothing on failure and print nothing. For a position this
// looks the same as being flat, so a caller cannot tell an outage from no position by the result.
TEST(CollectorExchange, AccountQueries) {
  Side s({BTC, ETH}, {});
  // A negative amount is a short; the collector reports it as side "short" with the positive size
  // 0.2. At a price of 3000 it has gained 0.2 * 50 = 10, so the balance total is 10010.
  s.fx.set_position("ETHUSDT", -0.2, 3050.0);
  std::optional<nlohmann::ordered_json> eth, btc, balance, during_outage, balance_outage;
  // The coroutine reaches its captures through this lambda object, which must therefore live until
  // the run below has finished.
  const auto queries = [&]() -> net::awaitable<void> {
    eth = co_await s.c->fetch_position(ETH);
    btc = co_await s.c->fetch_position(BTC);
    balance = co_await s.c->fetch_balance();
    // Added between the awaits so that the earlier queries succeed and the next one meets the
    // outage.
    s.fx.add_fault({.path = "/fapi/v3/positionRisk", .http_status = 503, .raw_body = "down"});
    during_outage = co_await s.c->fetch_position(ETH);
    s.fx.add_fault({.path = "/fapi/v3/account", .http_status = 503, .raw_body = "down"});
    balance_outage = co_await s.c->fetch_balance();
  };
  s.run(queries());
  ASSERT_TRUE(eth.has_value());
  EXPECT_EQ((*eth)["symbol"], ETH);
  EXPECT_EQ((*eth)["side"], "short");
  EXPECT_DOUBLE_EQ((*eth)["contracts"].get<double>(), 0.2);
  EXPECT_FALSE(btc.has_value());  // flat: the exchange lists nothing
  ASSERT_TRUE(balance.has_value());
  // The margin balance: the wallet and the short's unrealised profit.
  EXPECT_DOUBLE_EQ((*balance)["USDT"]["total"].get<double>(), 10000.0 + 0.2 * (3050.0 - 3000.0));
  EXPECT_FALSE(during_outage.has_value());
  EXPECT_FALSE(balance_outage.has_value());
  EXPECT_TRUE(s.lines().empty()) << s.out.text();
}

// The client: the collector's credentials, the endpoint settings' broker
// identifier, pacing on, the test network when asked and not overridden.
TEST(CollectorExchange, ClientSettings) {
  // `loopback_rest` keeps the fake exchange's address, which is known only once a Side exists, so
  // that case takes its expected URL from there.
  struct Case {
    const char* name;
    bool testnet;
    bool loopback_rest;
    std::string base_url;
  };
  const Case cases[] = {
      {"production", false, false, std::string(exchange::kDefaultFapiUrl)},
      {"test network", true, false, std::string(exchange::kTestnetFapiUrl)},
      {"an endpoint setting wins", true, true, ""},
  };
  for (const auto& k : cases) {
    Side s({BTC}, {}, true, k.testnet);
    // Side always sets the fake exchange's URL, which would win over the test network. For the
    // other cases the default URLs are put back and the collector is built again; `testnet` then
    // decides between production and test network. The broker identifier stays in the endpoints
    // and must survive this.
    if (!k.loopback_rest) {
      s.endpoints.fapi_url = std::string(exchange::kDefaultFapiUrl);
      s.endpoints.fstream_url = std::string(exchange::kDefaultFstreamUrl);
      CollectorSettings settings;
      settings.symbols = {BTC};
      settings.testnet = k.testnet;
      s.c = std::make_unique<VelmoraDataCollector>(s.ioc.get_executor(), s.clock, s.endpoints, settings);
    }
    const auto& options = s.rest().client().options();
    EXPECT_EQ(options.base_url, k.base_url.empty() ? s.fx.base_url() : k.base_url) << k.name;
    EXPECT_EQ(options.broker_id, "BROKER1") << k.name;
    EXPECT_TRUE(options.enable_rate_limit) << k.name;
  }
}

// One pass: per symbol and timeframe the older row of a two-row reply (the
// newer is still open), the only row of a one-row reply, nothing new for an
// empty reply.
TEST(CollectorExchange, CandlePassKeepsTheLastClosedCandle) {
  Side s({BTC}, {ETH});
  // The values are close, open, volume, high, low. Planting "1h" first also puts it first in the
  // JSON below, which keeps the order of insertion.
  s.c->htf_candles[BTC].set("1h", {7.0, 6.0, 5.0, 8.0, 4.0});  // kept: its reply is empty
  // A row is time, open, high, low, close, volume, so the older one gives close 11, volume 100,
  // high 12 and low 9.
  s.fx.set_klines("BTCUSDT", "1m", {{1.0, 10, 12, 9, 11, 100}, {2.0, 11, 13, 10, 12, 50}});
  s.fx.set_klines("BTCUSDT", "5m", {{1.0, 20, 22, 19, 21, 5}});
  s.fx.set_klines("BTCUSDT", "1h", {});
  s.run(s.c->fetch_htf_candles());

  // "1m" and "5m" records carry no open, while "4h" does. "4h" was not set up here and shows the
  // fake exchange's own flat candle at 60000.
  std::string btc;
  append_json(btc, s.c->htf_candles[BTC]);
  EXPECT_EQ(btc,
            R"({"1h": {"close": 7.0, "open": 6.0, "vol": 5.0, "high": 8.0, "low": 4.0}, )"
            R"("1m": {"close": 11.0, "vol": 100.0, "high": 12.0, "low": 9.0}, )"
            R"("5m": {"close": 21.0, "vol": 5.0, "high": 22.0, "low": 19.0}, )"
            R"("4h": {"close": 60000.0, "open": 60000.0, "vol": 0.0, "high": 60000.0, "low": 60000.0}})");
  EXPECT_EQ(s.c->htf_candles[ETH].size(), 4u);
  EXPECT_EQ(s.sent("GET", "/fapi/v1/klines", "interval"),
            (std::vector<std::string>{"1m", "5m", "1h", "4h", "1m", "5m", "1h", "4h"}));
  EXPECT_EQ(s.sent("GET", "/fapi/v1/klines", "limit"), std::vector<std::string>(8, "2"));
  EXPECT_TRUE(s.lines().empty()) << s.out.text();
}

// A failure on "5m" keeps the new "1m", skips the symbol's other
// timeframes, and the next symbol follows 0.1 s later.
TEST(CollectorExchange, CandlePassFailure) {
  Side s({BTC}, {ETH});
  // An old record for the timeframe that will fail, to show that a failed fetch leaves it as it
  // was.
  s.c->htf_candles[BTC].set("5m", {1.0, std::nullopt, 1.0, 1.0, 1.0});
  // Faults on one path are taken in order. This one lets the "1m" request through untouched, so
  // that the next hits "5m".
  s.fx.add_fault({.path = "/fapi/v1/klines", .pass_through = true});
  s.fx.add_fault({.path = "/fapi/v1/klines", .http_status = 500, .raw_body = "oops"});
  const auto t0 = s.clock.steady();
  s.run(s.c->fetch_htf_candles());
  // Exactly one pause in a pass over two symbols: it comes between them, with none after the last.
  // Requests add nothing, as the clock is held meanwhile.
  EXPECT_EQ(s.clock.steady() - t0, 100ms);
  ASSERT_EQ(s.lines().size(), 1u);
  EXPECT_EQ(s.lines()[0].rfind("[2025-06-15T15:06:40] HTF fetch failed for BTC/USDT:USDT: ", 0), 0u) << s.lines()[0];
  ASSERT_NE(s.c->htf_candles[BTC].find("1m"), nullptr);
  EXPECT_EQ(*s.c->htf_candles[BTC].find("5m"), (CandleRecord{1.0, std::nullopt, 1.0, 1.0, 1.0}));
  EXPECT_EQ(s.c->htf_candles[BTC].find("1h"), nullptr);
  EXPECT_EQ(s.c->htf_candles[ETH].size(), 4u);
}

// The loop repeats passes 30 s apart while the collector runs; the recorder's
// idle routine in its place fetches nothing.
TEST(CollectorExchange, CandleLoopWhileRunning) {
  // Within 61 s passes begin at about 0, 30 and 60 s: 3 passes of 2 symbols with 4 timeframes make
  // 24 requests. The next would come near 90 s.
  struct Case {
    bool idle;
    std::size_t requests;
  };
  for (const Case k : {Case{false, 3 * 2 * 4}, Case{true, 0}}) {
    Side s({BTC}, {ETH});
    // Has to be in place before start(). Its one hour sleep is longer than the 61 s observed, so
    // it does not return during the test.
    if (k.idle) s.c->htf_routine = [&s]() -> net::awaitable<void> { co_await s.clock.sleep(std::chrono::hours(1)); };
    s.run(s.c->start());
    const auto t0 = s.clock.steady();
    // start() returns while the loop goes on in the background, so the test itself must keep the
    // event loop and the clock moving.
    run_virtual(s.ioc, s.clock, [&] { return s.clock.steady() - t0 >= 61s; }, 61s);
    EXPECT_EQ(s.sent("GET", "/fapi/v1/klines", "interval").size(), k.requests) << k.idle;
  }
}

}  // namespace
}  // namespace orvane
