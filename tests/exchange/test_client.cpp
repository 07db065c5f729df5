// The client against the fake exchange on loopback: the unified shapes of
// every call, the order text on the wire, markets on demand, time offset,
// credentials, keep-alive.

#include "exchange/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/exchange/client_fixture.hpp"

namespace orvane::exchange::test {
namespace {

using fake::Level;

// Each test arranges state or a fault in a running fake exchange, makes calls through a blocking
// client, and checks both ends: the JSON, value or error that came back, and the request the fake
// logged. Every test gets a fresh fixture and thus its own fake, but the cases of a table share
// that fake, so its settings, positions and log carry over from one case to the next. Faults have
// to be queued before the call they are meant for, and back() on the log has to be read before
// another call to the same path.
class ClientCalls : public FakeExchangeTest {};

TEST_F(ClientCalls, AccountShapes) {
  // The ETH mark of 3010 gives the long 0.5 × 10 = 5 of profit. No mark is set for BTC, so the
  // short's 10 relies on the fake starting that market at 60000.
  fake.set_mark("ETHUSDT", 3010.0);
  fake.set_position("ETHUSDT", 0.5, 3000.0);
  fake.set_position("BTCUSDT", -0.01, 61000.0);
  BlockingClient client(options());

  const Json balance = client.fetch_balance();
  // Margin balance: wallet plus unrealised profit (0.5 × 10 + 0.01 × 1000).
  EXPECT_NEAR(balance["USDT"]["total"].get<double>(), 10015.0, 1e-6);

  // A single symbol is passed on as a filter in the exchange's own spelling, ETHUSDT, which the
  // last check of this block reads from the log.
  const auto one = client.fetch_positions({"ETH/USDT:USDT"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["symbol"], "ETH/USDT:USDT");
  EXPECT_DOUBLE_EQ(one[0]["contracts"].get<double>(), 0.5);
  EXPECT_EQ(one[0]["side"], "long");
  EXPECT_DOUBLE_EQ(one[0]["entryPrice"].get<double>(), 3000.0);
  // The raw answer stays under info with its original text, while contracts above is a number.
  EXPECT_EQ(one[0]["info"]["positionAmt"], "0.500");
  EXPECT_EQ(logged("GET", "/fapi/v3/positionRisk").back().param("symbol"), "ETHUSDT");

  const auto all = client.fetch_positions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(logged("GET", "/fapi/v3/positionRisk").back().param("symbol").has_value());
  // The entry is looked up by symbol, so the test does not depend on the order in which positions
  // come back.
  const auto btc = std::find_if(all.begin(), all.end(), [](const Json& p) { return p["symbol"] == "BTC/USDT:USDT"; });
  ASSERT_NE(btc, all.end());
  EXPECT_EQ((*btc)["side"], "short");
  // The side is only a word in the unified shape. signed_size folds it back into the number, so a
  // short of 0.01 gives -0.01.
  EXPECT_DOUBLE_EQ(signed_size(*btc), -0.01);

  EXPECT_FALSE(client.fetch_position_mode());
  // The mode changes between two calls of the same client, so an answer remembered from the first
  // call would fail the second check.
  fake.set_hedge_mode(true);
  EXPECT_TRUE(client.fetch_position_mode());
}

TEST_F(ClientCalls, MarketDataShapes) {
  fake.set_book("BTCUSDT", {{59999.9, 2.0}, {59999.8, 4.0}}, {{60000.0, 1.5}});
  fake.set_last_price("BTCUSDT", 60123.4);
  BlockingClient client(options());

  const Json book = client.fetch_order_book("BTC/USDT:USDT", 5);
  EXPECT_EQ(book["symbol"], "BTC/USDT:USDT");
  EXPECT_EQ(book["bids"], Json::parse("[[59999.9, 2.0], [59999.8, 4.0]]"));
  EXPECT_EQ(book["asks"], Json::parse("[[60000.0, 1.5]]"));
  // The book's update number appears as nonce, and the exchange's own key for it must not remain
  // beside it.
  EXPECT_TRUE(book["nonce"].is_number_integer());
  EXPECT_FALSE(book.contains("lastUpdateId"));
  EXPECT_EQ(logged("GET", "/fapi/v1/depth").back().param("limit"), "5");
  // The exchange offers only certain depths. 5 is one of them, 7 is not and ends as BadRequest.
  EXPECT_THROW(client.fetch_order_book("BTC/USDT:USDT", 7), BadRequest);

  EXPECT_DOUBLE_EQ(client.fetch_ticker("BTC/USDT:USDT")["last"].get<double>(), 60123.4);
  // The mark differs from the last price of 60123.4 set above, so a mark price read from the wrong
  // field or endpoint would show.
  fake.set_mark("BTCUSDT", 60050.55);
  EXPECT_DOUBLE_EQ(client.fetch_mark_price("BTC/USDT:USDT"), 60050.55);
  EXPECT_EQ(logged("GET", "/fapi/v1/premiumIndex").back().param("symbol"), "BTCUSDT");

  // A row holds open time, open, high, low, close and volume. The two open times lie 300000 ms
  // apart, which is one 5m candle.
  fake.set_klines("SOLUSDT", "5m", {{1750000000000, 1, 2, 0.5, 1.5, 10}, {1750000300000, 1.5, 3, 1, 2.5, 20}});
  const auto candles = client.fetch_ohlcv("SOL/USDT:USDT", "5m", std::nullopt, 2);
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles[0].open_time_ms, 1750000000000);
  EXPECT_DOUBLE_EQ(candles[1].close, 2.5);
  EXPECT_EQ(logged("GET", "/fapi/v1/klines").back().param("interval"), "5m");
  EXPECT_THROW(client.fetch_ohlcv("SOL/USDT:USDT", "7m"), BadRequest);
}

TEST_F(ClientCalls, TradingFeesFollowTheAccountsTier) {
  struct Case {
    int tier;
    double maker, taker;
  };
  const Case cases[] = {{0, 0.0002, 0.0004}, {3, 0.00012, 0.00032}};
  for (const auto& c : cases) {
    fake.set_fee_tier(c.tier);
    // A new client for each tier keeps rates learned under the previous tier out of the result.
    BlockingClient client(options());
    const Json fees = client.fetch_trading_fees();
    for (const char* symbol : {"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT"}) {
      EXPECT_DOUBLE_EQ(fees[symbol]["maker"].get<double>(), c.maker) << c.tier << symbol;
      EXPECT_DOUBLE_EQ(fees[symbol]["taker"].get<double>(), c.taker) << c.tier << symbol;
    }
  }
  // A tier the table does not know has the base rates, also one that cut to
  // 32 bits would pass for tier 1.
  fake.add_fault({.path = "/fapi/v1/accountConfig", .http_status = 200, .raw_body = R"({"feeTier": 4294967297})"});
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The whole number has to be compared with the
  // table, which then falls back to the maker rate of tier 0.
  BlockingClient client(options());
  EXPECT_DOUBLE_EQ(client.fetch_trading_fees()["BTC/USDT:USDT"]["maker"].get<double>(), 0.0002);
}

TEST_F(ClientCalls, TickerPricesOfSeveralSymbolsNeedNoMarkets) {
  BlockingClient client(options());
  const auto two = client.fetch_ticker_prices({"SOL/USDT:USDT", "BNB/USDT:USDT"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "SOLUSDT");
  EXPECT_EQ(two[0].symbol, "SOL/USDT:USDT");
  EXPECT_DOUBLE_EQ(two[0].price, 150.0);
  // The price is also kept as the exchange wrote it, so the trailing zeros survive that a double
  // would lose.
  EXPECT_EQ(two[1].price_text, "600.000");
  // Several symbols travel as one parameter holding a JSON array without blanks.
  EXPECT_EQ(logged("GET", "/fapi/v1/ticker/price").back().param("symbols"), "[\"SOLUSDT\",\"BNBUSDT\"]");
  EXPECT_EQ(client.fetch_ticker_prices({"BTC/USDT:USDT"}).size(), 1u);
  // An empty list asks for every symbol, and the fake lists five.
  EXPECT_EQ(client.fetch_ticker_prices({}).size(), 5u);
  // Checked after all three calls: the ids came from the symbol text alone, so no market list was
  // fetched.
  EXPECT_TRUE(logged("GET", "/fapi/v1/exchangeInfo").empty());
  // A symbol that does not have the unified form never reaches the URL.
  EXPECT_THROW(client.fetch_ticker_prices({"SOL/USDT:USDT&x=1"}), BadSymbol);
}

TEST_F(ClientCalls, OrdersGoOutAsTheExchangeExpectsThem) {
  struct Case {
    const char* name;
    const char* type;
    const char* side;
    double amount;
    std::optional<double> price;
    OrderParams params;
    const char* quantity;
    const char* price_text;     // nullptr: no price
    const char* time_in_force;  // nullptr: none
    const char* reduce_only;    // nullptr: none
  };
  // A time in force given by the caller beats post-only, post-only alone becomes GTX, and a plain
  // limit order gets GTC. Amounts are cut to the step of 0.001, so 0.0435 becomes 0.043, while
  // prices are rounded to the tick of 0.01: 2990.004 gives 2990, and the exact tie 3012.625 goes
  // up to 3012.63. A reduce-only flag is sent as true or false when the caller set it and left out
  // otherwise.
  const Case cases[] = {
      {"explicit GTC wins over post-only", "limit", "buy", 0.0435, 2990.004, {false, "GTC", true, {}}, "0.043",
       "2990", "GTC", "false"},
      {"post-only alone is GTX", "limit", "buy", 0.01, 2990.0, {std::nullopt, std::nullopt, true, {}}, "0.01", "2990",
       "GTX", nullptr},
      {"plain limit is GTC", "LIMIT", "BUY", 0.01, 3012.625, {}, "0.01", "3012.63", "GTC", nullptr},
      {"explicit IOC in any case", "limit", "sell", 0.02, 3100.0, {std::nullopt, "ioc", true, {}}, "0.02", "3100",
       "IOC", nullptr},
      {"market: neither price nor time in force", "market", "sell", 0.01, 3000.0, {true, "GTC", true, {}}, "0.01",
       nullptr, nullptr, "true"},
      {"market without parameters", "market", "sell", 0.01, std::nullopt, {}, "0.01", nullptr, nullptr, nullptr},
  };
  // The reduce-only sell in the table needs a long position to reduce. Without one the exchange
  // would refuse it with -2022.
  fake.set_position("ETHUSDT", 1.0, 3000.0);
  BlockingClient client(options());
  for (const auto& c : cases) {
    const Json order = client.create_order("ETH/USDT:USDT", c.type, c.side, c.amount, c.price, c.params);
    EXPECT_EQ(order["symbol"], "ETH/USDT:USDT") << c.name;
    // Each case reads the log right after its own order, so the last entry belongs to it.
    const auto sent = logged("POST", "/fapi/v1/order").back();
    EXPECT_EQ(sent.status, 200) << c.name;
    EXPECT_EQ(sent.signature, fake::LoggedRequest::Signature::Valid) << c.name;
    EXPECT_TRUE(sent.params_in_body) << c.name;
    EXPECT_EQ(sent.param("symbol"), "ETHUSDT") << c.name;
    EXPECT_EQ(sent.param("quantity"), c.quantity) << c.name;
    // Comparing optionals tells a parameter that was not sent from one sent with empty text.
    EXPECT_EQ(sent.param("price"), c.price_text ? std::optional<std::string>(c.price_text) : std::nullopt) << c.name;
    EXPECT_EQ(sent.param("timeInForce"), c.time_in_force ? std::optional<std::string>(c.time_in_force) : std::nullopt)
        << c.name;
    EXPECT_EQ(sent.param("reduceOnly"), c.reduce_only ? std::optional<std::string>(c.reduce_only) : std::nullopt)
        << c.name;
    // Post-only is expressed through the time in force GTX and never as a parameter of its own.
    EXPECT_FALSE(sent.param("postOnly").has_value()) << c.name;
    EXPECT_EQ(sent.param("newOrderRespType"), "RESULT") << c.name;
    EXPECT_EQ(sent.param("recvWindow"), "20000") << c.name;
    const std::string id = sent.param("newClientOrderId").value_or("");
    // rfind with position 0 tests for a prefix. The prefix is built from the broker id that the
    // fixture's options set.
    EXPECT_EQ(id.rfind("x-BROKER1", 0), 0u) << c.name << " " << id;
    EXPECT_LE(id.size(), 36u) << c.name;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) {
      // isalnum is undefined for negative values, so the character is made unsigned first.
      return std::isalnum(static_cast<unsigned char>(ch)) || std::string_view(".:/_-").find(ch) != std::string_view::npos;
    })) << c.name;
    // The generated id comes back to the caller, who can then match the order with what was sent.
    EXPECT_EQ(order["clientOrderId"], id) << c.name;
  }
}

TEST_F(ClientCalls, OrdersThatCannotBeRightAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(BlockingClient&)> call;
    ErrorKind kind;
  };
  // The first amount, 0.0004, lies below the step of 0.001 and is cut to 0. The price 1e-06
  // likewise rounds to 0 on a tick of 0.01.
  const Case cases[] = {
      {"amount truncates to nothing",
       [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "market", "buy", 0.0004); }, ErrorKind::InvalidOrder},
      {"negative amount", [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "market", "buy", -1.0); },
       ErrorKind::InvalidOrder},
      {"limit without price", [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "limit", "buy", 0.01); },
       ErrorKind::InvalidOrder},
      {"price rounds to nothing",
       [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "limit", "buy", 0.01, 1e-06); }, ErrorKind::InvalidOrder},
      {"order type", [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "stop", "buy", 0.01, 3000.0); },
       ErrorKind::InvalidOrder},
      {"side", [](BlockingClient& c) { c.create_order("ETH/USDT:USDT", "market", "long", 0.01); },
       ErrorKind::InvalidOrder},
      {"client order id with a blank",
       [](BlockingClient& c) {
         c.create_order("ETH/USDT:USDT", "market", "buy", 0.01, std::nullopt, {std::nullopt, std::nullopt, false, "a b"});
       },
       ErrorKind::InvalidOrder},
      {"unknown symbol", [](BlockingClient& c) { c.create_order("XYZ/USDT:USDT", "market", "buy", 1.0); },
       ErrorKind::BadSymbol},
      {"time in force", [](BlockingClient& c) {
         c.create_order("ETH/USDT:USDT", "limit", "buy", 0.01, 3000.0, {std::nullopt, "DAY", false, {}});
       },
       ErrorKind::InvalidOrder},
  };
  BlockingClient client(options());
  // With markets loaded up front, each case meets its own check and not a failure of the load on
  // demand.
  client.load_markets();
  for (const auto& c : cases) {
    const auto e = caught([&] { c.call(client); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name << ": " << e->what;
  }
  // Looked at once after all cases: a single order that slipped through would leave an entry here.
  EXPECT_TRUE(logged("POST", "/fapi/v1/order").empty());
}

TEST_F(ClientCalls, RestingOrdersAreListedAndCancelled) {
  BlockingClient client(options());
  // BNB stands at 600 in the fake, so a buy at 590 and a sell at 610 both rest in the book and do
  // not fill.
  const Json a = client.create_order("BNB/USDT:USDT", "limit", "buy", 0.1, 590.0);
  const Json b = client.create_order("BNB/USDT:USDT", "limit", "sell", 0.1, 610.0);
  EXPECT_EQ(a["status"], "open");
  EXPECT_EQ(client.fetch_open_orders("BNB/USDT:USDT").size(), 2u);
  EXPECT_EQ(client.fetch_open_orders().size(), 2u);

  const Json cancelled = client.cancel_order(a["id"].get<std::string>(), "BNB/USDT:USDT");
  EXPECT_EQ(cancelled["status"], "canceled");
  // The second cancel finds nothing open. The exchange answers -2011, which must arrive as
  // OrderNotFound with the code kept.
  const auto again = caught([&] { client.cancel_order(a["id"].get<std::string>(), "BNB/USDT:USDT"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ErrorKind::OrderNotFound);
  EXPECT_EQ(again->code, -2011);

  const Json all = client.cancel_all_orders("BNB/USDT:USDT");
  EXPECT_EQ(all["code"], 200);
  EXPECT_TRUE(client.fetch_open_orders("BNB/USDT:USDT").empty());
  // The fake is asked directly, so this does not rest on the client's own listing. It knows orders
  // by number, while the unified id is text, hence the conversion.
  EXPECT_EQ(fake.order(std::stoll(b["id"].get<std::string>()))->status, "CANCELED");
}

TEST_F(ClientCalls, MarketsLoadOnDemandAndAFailedLoadIsRetried) {
  BlockingClient client(options());
  // market() only looks up what is already loaded. It does not fetch, so before the first load
  // even a valid symbol is a BadSymbol.
  EXPECT_THROW(client.market("BTC/USDT:USDT"), BadSymbol);
  fake.add_fault({.path = "/fapi/v1/exchangeInfo", .http_status = 503});

  // The failed load surfaces from the ticker call that needed it, and the ticker request itself is
  // then never sent.
  const auto first = caught([&] { client.fetch_ticker("BTC/USDT:USDT"); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ErrorKind::ExchangeNotAvailable);
  EXPECT_FALSE(client.async().markets_loaded());
  EXPECT_TRUE(logged("GET", "/fapi/v1/ticker/24hr").empty());

  client.fetch_ticker("BTC/USDT:USDT");
  client.fetch_ticker("ETH/USDT:USDT");
  // One load failed and one succeeded. The second ticker call found the markets in place and added
  // none.
  EXPECT_EQ(logged("GET", "/fapi/v1/exchangeInfo").size(), 2u);
  // The offset is measured with every market load.
  EXPECT_EQ(logged("GET", "/fapi/v1/time").size(), 2u);
  EXPECT_EQ(logged("GET", "/fapi/v1/ticker/24hr").size(), 2u);
  EXPECT_EQ(client.market("ETH/USDT:USDT").to_json()["limits"]["cost"]["min"], 20.0);
  // 0.043 has no exact binary form, so cutting to the step must not lose the last unit and give
  // 0.042.
  EXPECT_EQ(client.amount_to_precision("ETH/USDT:USDT", 0.043), "0.043");
}

TEST_F(ClientCalls, ServerTimeOffsetIsMeasuredAndApplied) {
  struct Case {
    const char* name;
    std::int64_t skew_ms;  // server minus real time
  };
  const Case cases[] = {{"server ahead by more than the window", 30000}, {"server behind", -5000}};
  for (const auto& c : cases) {
    fake.set_time_skew_ms(c.skew_ms);
    BlockingClient client(options());
    // The new client has no offset yet and signs with local time. A server 30 s ahead sees a stamp
    // older than the 20 s window, and one 5 s behind sees a stamp from the future; both are
    // refused with -1021.
    const auto refused = caught([&] { client.fetch_balance(); });
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->kind, ErrorKind::InvalidNonce) << c.name;
    EXPECT_EQ(refused->code, -1021) << c.name;

    const std::int64_t diff = client.load_time_difference();
    // The difference is local minus server time, hence the opposite sign: a skew of 30000 gives
    // about -30000. The second of tolerance covers the round trip.
    EXPECT_NEAR(static_cast<double>(diff), static_cast<double>(-c.skew_ms), 1000.0) << c.name;
    EXPECT_EQ(client.async().time_difference(), diff) << c.name;
    EXPECT_NO_THROW(client.fetch_balance()) << c.name;
  }
}

TEST_F(ClientCalls, EmptyCredentialsFailWithoutSendingAnything) {
  struct Case {
    const char* name;
    const char* key;
    const char* secret;
  };
  const Case cases[] = {{"no key", "", "s3cret-value"}, {"no secret", "key-value", ""}, {"neither", "", ""}};
  for (const auto& c : cases) {
    ClientOptions o = options();
    o.api_key = c.key;
    o.secret = c.secret;
    BlockingClient client(o);
    // The log is shared by the cases, so it is emptied to make the last check speak of this call
    // alone.
    fake.clear_requests();
    const auto e = caught([&] { client.fetch_balance(); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, ErrorKind::AuthenticationError) << c.name;
    EXPECT_TRUE(fake.requests().empty()) << c.name;
  }
}

TEST_F(ClientCalls, KeptAliveConnectionIsReusedAndAClosedOneReplaced) {
  BlockingClient client(options());
  for (int i = 0; i < 5; ++i) client.ping();
  EXPECT_EQ(fake.connections_accepted(), 1);

  // The server answers, then closes the connection without saying so: the
  // next request must not fail on the dead connection.
  fake.add_fault({.path = "/fapi/v1/ping", .close_after = true, .pass_through = true});
  // This ping is still answered on the first connection, which then closes. The next one has to
  // open the second.
  client.ping();
  client.ping();
  EXPECT_EQ(fake.connections_accepted(), 2);
  const auto pings = logged("GET", "/fapi/v1/ping");
  // Five pings and two more: each reached the server exactly once, so none was repeated because of
  // the closed connection.
  EXPECT_EQ(pings.size(), 7u);
}

// A kept-alive connection that dies under a request: a read goes again on a
// fresh connection, an order that went out does not, since it may have been
// placed (sending it again could double the position).
TEST_F(ClientCalls, OnlyRequestsThatCannotTakeEffectTwiceAreRepeated) {
  BlockingClient client(options());
  client.load_markets();
  // Leaves an idle kept-alive connection behind, so the dropped request below is sent on a reused
  // one.
  client.ping();
  const int before = fake.connections_accepted();

  fake.add_fault({.method = "GET", .path = "/fapi/v1/ping", .drop = true});
  EXPECT_NO_THROW(client.ping());
  EXPECT_EQ(fake.connections_accepted(), before + 1);

  // Puts a kept-alive connection in place again, so the order meets the same conditions under
  // which the ping was repeated.
  client.ping();
  // The drop comes after the order was processed: the position exists although the caller gets
  // only a NetworkError.
  fake.add_fault({.method = "POST", .path = "/fapi/v1/order", .drop = true, .after_processing = true});
  const auto e = caught([&] { client.create_order("BTC/USDT:USDT", "market", "buy", 0.002); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ErrorKind::NetworkError);
  EXPECT_EQ(logged("POST", "/fapi/v1/order").size(), 1u);
  // An order sent twice would have left 0.004 here.
  EXPECT_DOUBLE_EQ(fake.position("BTCUSDT").amount, 0.002);
}

TEST_F(ClientCalls, BrokerIdentifierAndSettingsAreCheckedAtConstruction) {
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
  };
  // The receive window is one millisecond over 60000.
  const Case cases[] = {
      {"broker id with a blank", [](ClientOptions& o) { o.broker_id = "A B"; }},
      {"broker id too long", [](ClientOptions& o) { o.broker_id = std::string(21, 'a'); }},
      {"plain http off the machine", [](ClientOptions& o) { o.base_url = "http://fapi.binance.com"; }},
      {"receive window beyond a minute", [](ClientOptions& o) { o.recv_window_ms = 60001; }},
      {"missing CA bundle", [](ClientOptions& o) {
         // The https address makes the bundle matter. Construction has to fail on the file itself,
         // before any connection is tried.
         o.base_url = "https://localhost:1";
         o.ca_bundle = "/nonexistent/ca.pem";
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from valid options and spoils one aspect, so the throw can be put down to
    // that change.
    ClientOptions o = options();
    c.change(o);
    EXPECT_ANY_THROW(BlockingClient client(o)) << c.name;
  }
}

}  // namespace
}  // namespace orvane::exchange::test
