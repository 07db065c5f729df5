// The collector's market state without a network: stream symbols, the event
// handlers, message dispatch, the frame builder and the frame lists.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "market_data/velmora_data_collector.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Levels = std::vector<Level>;

// The default Fixture gives each symbol a different role: BTC is traded and context, ETH is traded
// only, SOL is context only. Tests lean on this, for example by leaving SOL's book empty to show
// that a context symbol does not hold a frame back.
const std::string BTC = "BTC/USDT:USDT";
const std::string ETH = "ETH/USDT:USDT";
const std::string SOL = "SOL/USDT:USDT";

exchange::Endpoints loopback_endpoints() {
  auto e = exchange::Endpoints::defaults();
  e.fstream_url = "ws://127.0.0.1:9";  // never connected here
  return e;
}

// frame_ms is the least time between two frame attempts made by incoming messages. With the
// default of 100 a second message at the same virtual instant builds nothing, while 0 lets each
// message try.
CollectorSettings settings(std::vector<std::string> trading, std::vector<std::string> context, int frame_ms = 100) {
  CollectorSettings s;
  s.api_key = "key";
  s.api_secret = "secret";
  s.symbols = std::move(trading);
  s.context_symbols = std::move(context);
  s.frame_interval_ms = frame_ms;
  return s;
}

// A collector of BTC and ETH (trading) and BTC and SOL (context) on a
// virtual clock, its output captured.
struct Fixture {
  // The initializer names only c, yet it uses clock and ioc, so both must be declared above it:
  // members are built in declaration order, whatever the initializer list says. Declaring c last
  // also means it is destroyed first, while the clock and the io_context it was given still exist.
  explicit Fixture(std::vector<std::string> trading = {BTC, ETH}, std::vector<std::string> context = {BTC, SOL},
                   int frame_ms = 100)
      : c(ioc.get_executor(), clock, loopback_endpoints(), settings(std::move(trading), std::move(context), frame_ms)) {}

  // Gives both default trading symbols a two-sided book, which a frame needs. The mids are
  // (100+101)/2 = 100.5 for BTC and (10+11)/2 = 10.5 for ETH. Both books end at update id 1, so a
  // later depth event must carry a larger id to be applied. SOL stays empty.
  void ready_books() {
    c._handle_depth(R"({"s":"BTCUSDT","u":1,"b":[["100","1"],["99","2"]],"a":[["101","1"]]})");
    c._handle_depth(R"({"s":"ETHUSDT","u":1,"b":[["10","1"]],"a":[["11","1"]]})");
  }
  // Returns copies of the captured lines that contain the given text, in the order they were
  // written, so tests can count one kind of line and ignore the rest.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> found;
    for (const auto& l : out.lines())
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

  test::CaptureSink out;
  VirtualClock clock{1750000000.0};  // 2025-06-15T15:06:40Z
  net::io_context ioc;
  VelmoraDataCollector c;
};

// std::span has no operator==, so a book side is copied into a vector before it is compared with
// the expected levels.
Levels side(std::span<const Level> s) { return Levels(s.begin(), s.end()); }

TEST(CollectorSymbols, StreamSymbolsMapBothCases) {
  Fixture f;
  // A null symbol means that the lookup must return a null pointer. Names match in full upper or
  // full lower case; a mix such as BtcUsdt is not folded and finds nothing, and neither does the
  // collector's own slashed form.
  struct Case {
    const char* stream;
    const std::string* symbol;
  };
  const Case cases[] = {
      {"BTCUSDT", &BTC}, {"btcusdt", &BTC}, {"solusdt", &SOL}, {"SOLUSDT", &SOL},
      {"BtcUsdt", nullptr}, {"BNBUSDT", nullptr}, {"", nullptr}, {"BTC/USDT:USDT", nullptr},
  };
  // The null check comes before the dereference inside one expectation, so a failed lookup is
  // reported as a failure and does not crash the test.
  for (const auto& c : cases) {
    const std::string* got = f.c._get_symbol_from_stream(c.stream);
    if (c.symbol)
      EXPECT_TRUE(got && *got == *c.symbol) << c.stream;
    else
      EXPECT_EQ(got, nullptr) << c.stream;
  }
  // A symbol both traded and context is followed once.
  EXPECT_EQ(f.c.all_symbols, (std::vector<std::string>{BTC, ETH, SOL}));
  // Four configured entries give three books, because BTC appears in both lists. The order is the
  // trading symbols first, then the context symbols not yet seen.
  EXPECT_EQ(f.c.books.size(), 3u);
}

// Streams follow the order of all_symbols, so the expected text is fixed. The public route carries
// one depth stream per symbol; the market route carries two, trades and then mark price, kept
// together for each symbol. Changing the symbol order or the route of a stream changes these
// strings.
TEST(CollectorSymbols, StreamAddressesPerRoute) {
  Fixture f;
  EXPECT_EQ(f.c._ws_base(StreamRoute::Public), "ws://127.0.0.1:9/public/stream?streams=");
  EXPECT_EQ(f.c._stream_url(StreamRoute::Public),
            "ws://127.0.0.1:9/public/stream?streams=btcusdt@depth20@100ms/ethusdt@depth20@100ms/"
            "solusdt@depth20@100ms");
  EXPECT_EQ(f.c._stream_url(StreamRoute::Market),
            "ws://127.0.0.1:9/market/stream?streams=btcusdt@aggTrade/btcusdt@markPrice@1s/ethusdt@aggTrade/"
            "ethusdt@markPrice@1s/solusdt@aggTrade/solusdt@markPrice@1s");
}

TEST(CollectorSymbols, RefusesSymbolsThatWouldBendTheAddress) {
  net::io_context ioc;
  VirtualClock clock;
  // Symbols become part of the stream address, so the constructor must reject a malformed one
  // before any address is used. The cases cover a missing separator, lower case, empty parts,
  // extra parts, a space and a query character.
  for (const char* bad : {"BTCUSDT", "btc/usdt", "BTC/USDT:", "BTC/", "/USDT", "BTC/USDT/X", "BTC/US DT",
                          "BTC/USDT&streams=x", "BTC/USDT:USDT:USDT"}) {
    EXPECT_THROW(VelmoraDataCollector(ioc.get_executor(), clock, loopback_endpoints(), settings({bad}, {})),
                 std::invalid_argument)
        << bad;
  }
  // The symbol list is valid here, so the exception can come only from the address check.
  auto remote = loopback_endpoints();
  remote.fstream_url = "ws://stream.example.com";  // plain websocket off the machine
  EXPECT_THROW(VelmoraDataCollector(ioc.get_executor(), clock, remote, settings({BTC}, {})), exchange::UrlError);
  // The settlement part after the colon is optional: ETH/USDT gives the same ethusdt stream as
  // ETH/USDT:USDT. An empty context list is accepted too.
  VelmoraDataCollector no_context(ioc.get_executor(), clock, loopback_endpoints(), settings({"ETH/USDT"}, {}));
  EXPECT_EQ(no_context._stream_url(StreamRoute::Public), "ws://127.0.0.1:9/public/stream?streams=ethusdt@depth20@100ms");
}

// Each case feeds depth events for BTC in order; the book and last_u after
// the last one are checked.
TEST(CollectorDepth, UpdateIdsAndSides) {
  // last_u is 0 until an event is applied, so the cases that expect 0 with empty sides show that
  // BTC was left untouched.
  struct Case {
    const char* name;
    std::vector<const char*> events;
    std::int64_t last_u;
    Levels bids;
    Levels asks;
  };
  // In the first case the ids run 5, 5, 4. The second equals last_u and the third is below it, so
  // both are dropped and the bid stays at 100. An accepted event replaces both sides and does not
  // merge with the old levels: when id 6 brings asks alone, the earlier bid of 100 disappears.
  const Case cases[] = {
      {"only growing ids are applied",
       {R"({"s":"BTCUSDT","u":5,"b":[["100","1"]],"a":[["101","1"]]})",
        R"({"s":"BTCUSDT","u":5,"b":[["200","1"]],"a":[["201","1"]]})",
        R"({"s":"BTCUSDT","u":4,"b":[["300","1"]],"a":[["301","1"]]})"},
       5, {{100.0, 1.0}}, {{101.0, 1.0}}},
      {"any larger id is taken, however far",
       {R"({"s":"BTCUSDT","u":5,"b":[["100","1"]],"a":[]})", R"({"s":"BTCUSDT","u":1000,"b":[["103","2"]],"a":[]})"},
       1000, {{103.0, 2.0}}, {}},
      {"lastUpdateId when there is no u", {R"({"s":"btcusdt","lastUpdateId":7,"b":[["100","1"]],"a":[]})"}, 7,
       {{100.0, 1.0}}, {}},
      {"null u falls back to lastUpdateId",
       {R"({"s":"BTCUSDT","u":null,"lastUpdateId":9,"b":[["100","1"]],"a":[]})"}, 9, {{100.0, 1.0}}, {}},
      {"no id at all changes nothing", {R"({"s":"BTCUSDT","b":[["100","1"]],"a":[["101","1"]]})"}, 0, {}, {}},
      {"null ids change nothing", {R"({"s":"BTCUSDT","u":null,"lastUpdateId":null,"b":[["100","1"]]})"}, 0, {}, {}},
      {"unknown symbol changes nothing", {R"({"s":"XRPUSDT","u":5,"b":[["100","1"]],"a":[["101","1"]]})"}, 0, {}, {}},
      {"missing sides empty the book",
       {R"({"s":"BTCUSDT","u":5,"b":[["100","1"]],"a":[["101","1"]]})", R"({"s":"BTCUSDT","u":6,"a":[["102","1"]]})"},
       6, {}, {{102.0, 1.0}}},
      {"ids and levels as numbers or texts",
       {R"({"s":"BTCUSDT","u":"12","b":[[100.5,"1"],["99",2]],"a":[[101,0]]})"}, 12,
       {{100.5, 1.0}, {99.0, 2.0}}, {{101.0, 0.0}}},
      {"white space and escapes in levels",
       {R"({"s":"BTCUSDT","u":3,"b":[ ["100.5" , "1"] , ["99","2"]],"a":[["10\u0031","0.5"]] })"}, 3,
       {{100.5, 1.0}, {99.0, 2.0}}, {{101.0, 0.5}}},
      {"long decimals read exactly, as texts or numbers",
       {R"({"s":"BTCUSDT","u":3,"b":[ ["0.95000000000000000000", 0.95000000000000000000] ],"a":[[1.5e0,"2"]]})"}, 3,
       {{0.95, 0.95}}, {{1.5, 2.0}}},
      {"other fields are not read",
       {R"({"e":"depthUpdate","E":"x","T":null,"s":"BTCUSDT","U":"y","u":3,"pu":[],"b":[],"a":[["1","1"]]})"}, 3, {},
       {{1.0, 1.0}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const char* e : c.events) f.c._handle_depth(e);
    EXPECT_EQ(f.c.last_u[BTC], c.last_u) << c.name;
    EXPECT_EQ(side(f.c.books[BTC].bids()), c.bids) << c.name;
    EXPECT_EQ(side(f.c.books[BTC].asks()), c.asks) << c.name;
  }
}

// A depth event that cannot be applied is an error, leaves the book and
// last_u as they were, and the next good id is still accepted.
TEST(CollectorDepth, RefusedEventChangesNothing) {
  // Each event carries id 6 after a good id 5, so it passes the id check and fails only when its
  // fields are read.
  struct Case {
    const char* name;
    const char* event;
  };
  // In the third case the bids are valid and the asks are broken. The old bid of 90 must still
  // survive, so neither side may be stored until both have been read.
  const Case cases[] = {
      {"price not a number", R"({"s":"BTCUSDT","u":6,"b":[["abc","1"]],"a":[]})"},
      {"non-finite quantity", R"({"s":"BTCUSDT","u":6,"b":[["100","nan"]],"a":[]})"},
      {"level not a pair", R"({"s":"BTCUSDT","u":6,"b":[["100","1"]],"a":[["101"]]})"},
      {"level with three values", R"({"s":"BTCUSDT","u":6,"b":[["100","1","x"]],"a":[]})"},
      {"side not a list", R"({"s":"BTCUSDT","u":6,"b":"100","a":[]})"},
      {"flag as a price", R"({"s":"BTCUSDT","u":6,"b":[[true,"1"]],"a":[]})"},
      {"id not a number", R"({"s":"BTCUSDT","u":"six","b":[["100","1"]],"a":[]})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.c._handle_depth(R"({"s":"BTCUSDT","u":5,"b":[["90","1"]],"a":[["91","1"]]})");
    EXPECT_ANY_THROW(f.c._handle_depth(c.event)) << c.name;
    EXPECT_EQ(f.c.last_u[BTC], 5) << c.name;
    EXPECT_EQ(side(f.c.books[BTC].bids()), (Levels{{90.0, 1.0}})) << c.name;
    EXPECT_EQ(side(f.c.books[BTC].asks()), (Levels{{91.0, 1.0}})) << c.name;
    // Id 6 is sent again, this time with good levels. It would be dropped as a repeat if the
    // refused event had already moved last_u to 6.
    f.c._handle_depth(R"({"s":"BTCUSDT","u":6,"b":[["92","1"]],"a":[["93","1"]]})");
    EXPECT_EQ(f.c.last_u[BTC], 6) << c.name;
  }
  // Events that are dropped never read their levels, so they cannot fail.
  Fixture f;
  // Id 4 is below last_u, and XRPUSDT is not followed. In both events the levels are malformed, so
  // a parse made before these checks would throw.
  f.c._handle_depth(R"({"s":"BTCUSDT","u":5,"b":[["90","1"]],"a":[]})");
  EXPECT_NO_THROW(f.c._handle_depth(R"({"s":"BTCUSDT","u":4,"b":[["bad"]],"a":[]})"));
  EXPECT_NO_THROW(f.c._handle_depth(R"({"s":"XRPUSDT","u":9,"b":"bad"})"));
}

TEST(CollectorTrades, RecordsAndCap) {
  struct Case {
    const char* event;
    TradeRecord trade;
  };
  // T arrives in milliseconds and is kept in seconds, so 1750000000123 becomes 1750000000.123.
  // Missing price, quantity and time become 0. The m field is read by truthiness: 1 and a
  // non-empty text count as true, while 0, null and a missing field count as false.
  const Case cases[] = {
      {R"({"s":"BTCUSDT","p":"100.5","q":"0.25","m":true,"T":1750000000123})", {100.5, 0.25, true, 1750000000.123}},
      {R"({"s":"BTCUSDT","p":100,"q":2,"m":false,"T":"1750000000500"})", {100.0, 2.0, false, 1750000000.5}},
      {R"({"s":"BTCUSDT","p":"1","q":"1"})", {1.0, 1.0, false, 0.0}},
      {R"({"s":"BTCUSDT","p":0.95000000000000000000,"q":1e-3,"T":1.75e12})", {0.95, 0.001, false, 1750000000.0}},
      {R"({"s":"BTCUSDT","m":1})", {0.0, 0.0, true, 0.0}},
      {R"({"s":"BTCUSDT","m":"x"})", {0.0, 0.0, true, 0.0}},
      {R"({"s":"BTCUSDT","m":0})", {0.0, 0.0, false, 0.0}},
      {R"({"s":"BTCUSDT","m":null})", {0.0, 0.0, false, 0.0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.c._handle_trade(c.event);
    ASSERT_EQ(f.c.trades[BTC].size(), 1u) << c.event;
    EXPECT_EQ(f.c.trades[BTC][0], c.trade) << c.event;
  }

  Fixture f;
  // Trimming happens in batches and not on each trade. The list may hold 400 trades; the 401st
  // cuts it to the newest 300. Prices count up from 1, so the survivors run from 401 - 300 + 1 =
  // 102 to 401.
  for (int i = 1; i <= 400; ++i)
    f.c._handle_trade(R"({"s":"BTCUSDT","p":")" + std::to_string(i) + R"(","q":"1","m":false,"T":1})");
  EXPECT_EQ(f.c.trades[BTC].size(), 400u);
  f.c._handle_trade(R"({"s":"BTCUSDT","p":"401","q":"1","m":false,"T":1})");
  ASSERT_EQ(f.c.trades[BTC].size(), 300u);
  EXPECT_EQ(f.c.trades[BTC].front().price, 102.0);
  EXPECT_EQ(f.c.trades[BTC].back().price, 401.0);

  // A bad value fails the event and appends nothing; an unknown symbol is
  // dropped before anything is read.
  EXPECT_ANY_THROW(f.c._handle_trade(R"({"s":"BTCUSDT","p":"x","q":"1"})"));
  // Here the price is good and the time is not, so the trade must be fully read before it is
  // appended. The size of 300 checked next covers this case and the one before it.
  EXPECT_ANY_THROW(f.c._handle_trade(R"({"s":"BTCUSDT","p":"1","T":[1]})"));
  EXPECT_EQ(f.c.trades[BTC].size(), 300u);
  EXPECT_NO_THROW(f.c._handle_trade(R"({"s":"XRPUSDT","p":"x"})"));
}

TEST(CollectorMarks, EachEventReplacesTheRecord) {
  Fixture f;
  EXPECT_FALSE(f.c.marks[BTC].has_value());
  // E and T are in milliseconds and the record holds seconds, so 1750000000000 is stored as
  // 1750000000.0 and 1750003200000 as 1750003200.0.
  f.c._handle_mark(R"({"s":"BTCUSDT","p":"60000.5","i":"59990","r":"0.0001","E":1750000000000,"T":1750003200000})");
  EXPECT_EQ(*f.c.marks[BTC], (MarkRecord{60000.5, 59990.0, 0.0001, 1750000000.0, 1750003200.0}));
  // This event has no index price, funding rate or next funding time. They become 0 and are not
  // carried over from the previous record, since the whole record is replaced.
  f.c._handle_mark(R"({"s":"btcusdt","p":61000,"E":"1750000001000"})");
  EXPECT_EQ(*f.c.marks[BTC], (MarkRecord{61000.0, 0.0, 0.0, 1750000001.0, 0.0}));
  // The new price of 62000 is readable but the rate is not, so the record must stay at 61000:
  // nothing is stored until every field read has succeeded.
  EXPECT_ANY_THROW(f.c._handle_mark(R"({"s":"BTCUSDT","p":"62000","r":"abc"})"));
  EXPECT_EQ(f.c.marks[BTC]->mark_price, 61000.0);
  EXPECT_FALSE(f.c.marks[SOL].has_value());
}

TEST(CollectorMarks, MarkPriceFallsBackToTheMid) {
  Fixture f;
  f.ready_books();
  f.c._handle_mark(R"({"s":"ETHUSDT","p":"0"})");
  f.c._handle_mark(R"({"s":"SOLUSDT","p":"150.25"})");
  struct Case {
    const std::string symbol;
    double price;
  };
  // BTC has no mark and ETH has a mark of 0, so both fall back to their mids, 100.5 and 10.5. SOL
  // has a usable mark and returns it although its book is empty. A symbol that is not followed
  // gives 0 and no error.
  const Case cases[] = {{BTC, 100.5}, {ETH, 10.5}, {SOL, 150.25}, {"XRP/USDT:USDT", 0.0}};
  for (const auto& c : cases) EXPECT_EQ(f.c.get_mark_price(c.symbol), c.price) << c.symbol;
}

TEST(CollectorFrames, ReadinessOfTradingBooks) {
  struct Case {
    const char* name;
    std::vector<const char*> depth;
    bool frame;
  };
  // SOL has no book in any case, yet the first one still builds a frame, so readiness looks at the
  // trading symbols alone. In the last case the ETH book has both sides, but its mid is (-1 + 1) /
  // 2 = 0, which counts as not ready.
  const Case cases[] = {
      {"both trading books have a mid", {R"({"s":"BTCUSDT","u":1,"b":[["1","1"]],"a":[["2","1"]]})",
                                         R"({"s":"ETHUSDT","u":1,"b":[["1","1"]],"a":[["2","1"]]})"}, true},
      {"a trading book without asks", {R"({"s":"BTCUSDT","u":1,"b":[["1","1"]],"a":[["2","1"]]})",
                                       R"({"s":"ETHUSDT","u":1,"b":[["1","1"]],"a":[]})"}, false},
      {"a trading book never filled", {R"({"s":"BTCUSDT","u":1,"b":[["1","1"]],"a":[["2","1"]]})"}, false},
      {"a mid of zero", {R"({"s":"BTCUSDT","u":1,"b":[["1","1"]],"a":[["2","1"]]})",
                         R"({"s":"ETHUSDT","u":1,"b":[["-1","1"]],"a":[["1","1"]]})"}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const char* e : c.depth) f.c._handle_depth(e);
    // A pending trade on the context symbol shows whether the attempt took anything: it must be
    // gone after a built frame and still waiting after a refused one, or trades would be lost
    // while books are filling.
    f.c._handle_trade(R"({"s":"SOLUSDT","p":"1","q":"1"})");
    const FramePtr frame = f.c._build_frame(1750000000.0);
    EXPECT_EQ(frame != nullptr, c.frame) << c.name;
    // Nothing is taken from a symbol unless a frame is built.
    EXPECT_EQ(f.c.trades[SOL].size(), c.frame ? 0u : 1u) << c.name;
    EXPECT_EQ(f.lines_with("[L2 CHECK]").size(), c.frame ? 1u : 0u) << c.name;
  }
}

TEST(CollectorFrames, ContentAndTradesHandedOnce) {
  Fixture f;
  f.ready_books();
  f.c._handle_trade(R"({"s":"BTCUSDT","p":"100","q":"1","T":1000})");
  f.c._handle_trade(R"({"s":"BTCUSDT","p":"101","q":"1","T":2000})");
  // The frame's time is the argument passed in and not the clock, which still stands at
  // 1750000000.0. Building also moves the pending trades into the frame, so the first frame holds
  // 100 and 101 and the second holds just 102.
  const FramePtr first = f.c._build_frame(1750000000.25);
  f.c._handle_trade(R"({"s":"BTCUSDT","p":"102","q":"1","T":3000})");
  f.c._handle_mark(R"({"s":"BTCUSDT","p":"100.4","i":"100.3","r":"0.0001","E":5000,"T":6000})");
  const FramePtr second = f.c._build_frame(1750000000.5);
  ASSERT_TRUE(first && second);

  EXPECT_EQ(first->ts, 1750000000.25);
  // Context symbols are part of the frame as well, hence three entries for two traded symbols.
  ASSERT_EQ(first->data.size(), 3u);
  const SymbolRecord& btc1 = *first->find(BTC);
  EXPECT_EQ(btc1.trades.size(), 2u);
  EXPECT_EQ(btc1.book.bids, (Levels{{100.0, 1.0}, {99.0, 2.0}}));
  EXPECT_EQ(btc1.book.mid, 100.5);
  EXPECT_FALSE(btc1.mark.has_value());
  EXPECT_EQ(to_json(btc1.book).size(), 3u);  // bids, asks, mid
  const SymbolRecord& sol1 = *first->find(SOL);  // a context book may be empty
  EXPECT_TRUE(sol1.book.bids.empty() && sol1.book.asks.empty());
  EXPECT_EQ(sol1.book.mid, 0.0);

  const SymbolRecord& btc2 = *second->find(BTC);
  ASSERT_EQ(btc2.trades.size(), 1u);
  EXPECT_EQ(btc2.trades[0].price, 102.0);
  EXPECT_EQ(btc2.mark, (MarkRecord{100.4, 100.3, 0.0001, 5.0, 6.0}));
  const auto book2 = to_json(btc2.book);
  // The three book fields are followed by the five mark fields, which are written only once a mark
  // exists. Key order matters to the check: mark_price must come right after mid, at index 3.
  ASSERT_EQ(book2.size(), 8u);
  EXPECT_EQ(book2.items().begin().key(), "bids");
  EXPECT_EQ(std::next(book2.items().begin(), 3).key(), "mark_price");
  EXPECT_EQ(book2["next_funding_ts"], 6.0);
  // The first frame is untouched by what came later.
  EXPECT_EQ(first->find(BTC)->trades.size(), 2u);
  EXPECT_TRUE(f.c.trades[BTC].empty());
}

TEST(CollectorFrames, DepthCheckLineOncePerMinute) {
  Fixture f;
  f.ready_books();
  ASSERT_TRUE(f.c._build_frame(1.0));
  // The counts are those of the BTC book from ready_books, two bids and one ask. ETH is ready as
  // well but gets no line.
  EXPECT_EQ(f.out.lines(),
            (std::vector<std::string>{
                "[2025-06-15T15:06:40] [L2 CHECK] BTC/USDT:USDT Depth: Bids=2 Asks=1 (Should be ~20)"}));
  // Exactly 60 seconds is still inside the period, so no second line appears. The extra
  // millisecond below takes it past the limit.
  f.clock.advance(f.ioc, 60s);
  ASSERT_TRUE(f.c._build_frame(2.0));
  EXPECT_EQ(f.lines_with("[L2 CHECK]").size(), 1u);
  f.clock.advance(f.ioc, 1ms);
  // The wall clock reads 15:07:40 after the advance and 14:07:40 after going back an hour. A
  // period measured on wall time would see negative elapsed time and print nothing. The line's own
  // timestamp does follow the wall clock.
  f.clock.step_wall(-3600.0);  // the period runs on steady time
  ASSERT_TRUE(f.c._build_frame(3.0));
  const auto lines = f.lines_with("[L2 CHECK]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 21), "[2025-06-15T14:07:40]");
}

TEST(CollectorMessages, DispatchAndFrameAttempts) {
  struct Case {
    const char* name;
    const char* message;
    bool error;
    std::size_t trades;  // pending BTC trades after the message
  };
  // Messages without data or with an unhandled type are accepted quietly, whereas data that is
  // present but not a map is an error. With a repeated data key the last one counts: that case
  // would give no trade if the kline entry were used.
  const Case cases[] = {
      {"trade", R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","s":"BTCUSDT","p":"1","q":"1"}})", false, 1},
      {"no data", R"({"stream":"btcusdt@aggTrade"})", false, 0},
      {"no type", R"({"stream":"x","data":{"s":"BTCUSDT","p":"1","q":"1"}})", false, 0},
      {"other type", R"({"data":{"e":"kline","s":"BTCUSDT","p":"1"}})", false, 0},
      {"type not a text", R"({"data":{"e":7,"s":"BTCUSDT"}})", false, 0},
      {"later data wins", R"({"data":{"e":"kline"},"data":{"e":"aggTrade","s":"BTCUSDT"}})", false, 1},
      {"not JSON", "hello", true, 0},
      {"broken JSON", R"({"data":{"e":"aggTrade",)", true, 0},
      {"a list", R"([{"data":{}}])", true, 0},
      {"a text", R"("data")", true, 0},
      {"data not a map", R"({"data":[1,2]})", true, 0},
      {"data null", R"({"data":null})", true, 0},
      {"content after the message", R"({"data":{}} {"data":{}})", true, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Both trading books must be ready, otherwise an accepted message would make its attempt but
    // build no frame, and could not be told from a failed one.
    f.ready_books();
    bool failed = false;
    try {
      f.c._on_message(c.message);
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.error) << c.name;
    // A message that is handled makes the first frame attempt at once,
    // whatever it carried; a failed one makes none.
    EXPECT_EQ(f.c.frames.size(), c.error ? 0u : 1u) << c.name;
    if (!c.error) {
      // Building the frame has already emptied the collector's pending list, so the trade is
      // counted in the frame.
      EXPECT_EQ(f.c.frames.back()->find(BTC)->trades.size(), c.trades) << c.name;
    }
  }
}

TEST(CollectorMessages, FirstMarkLineOnce) {
  Fixture f;
  const std::string mark1 =
      R"({"stream":"btcusdt@markPrice@1s","data":{"e":"markPriceUpdate","s":"BTCUSDT","p":"100.5","T":1}})";
  const std::string mark2 = R"({"stream":"solusdt@markPrice@1s","data":{"e":"markPriceUpdate","s":"SOLUSDT","p":"7"}})";
  f.c._on_message(mark1);
  f.c._on_message(mark2);
  f.c._on_message(mark1);
  // One line is written per collector, not per symbol: the SOL mark and the repeated BTC mark add
  // none. The line shows the inner data object without its stream wrapper. SOL's mark is still
  // stored, as the next check confirms.
  EXPECT_EQ(f.lines_with("First mark event: "),
            (std::vector<std::string>{
                R"([2025-06-15T15:06:40] First mark event: {"e":"markPriceUpdate","s":"BTCUSDT","p":"100.5","T":1})"}));
  EXPECT_EQ(f.c.marks[SOL]->mark_price, 7.0);
}

TEST(CollectorFrames, QueueAndFrameListBounds) {
  // One traded symbol is enough here, and the ETH event in ready_books is dropped because ETH is
  // not followed. The interval of 0 makes the frame count equal the message count.
  Fixture f({BTC}, {}, 0);  // a frame attempt after every message
  f.ready_books();
  const std::string msg = R"({"data":{}})";
  for (int i = 0; i < 4999; ++i) f.c._on_message(msg);
  // Asking for more frames than exist gives an empty optional, not a shorter list. With 4999
  // frames held, a request for 5000 fails; one more message makes it succeed.
  EXPECT_FALSE(f.c.get_recent_frames(5000).has_value());
  f.c._on_message(msg);
  const auto all = f.c.get_recent_frames(5000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5000u);
  EXPECT_EQ(all->back(), f.c.frames.back());
  EXPECT_EQ(f.c.queue.size(), 5000u);

  // The cut removes 5001 - 4000 = 1001 frames, indexes 0 to 1000, so the frame now at index 1001
  // must become the front. Taking it before the message lets the check compare the same frame and
  // not just its contents.
  const FramePtr oldest_kept = f.c.frames[1001];
  f.c._on_message(msg);  // 5001 frames: cut to the newest 4000
  EXPECT_EQ(f.c.frames.size(), 4000u);
  EXPECT_EQ(f.c.frames.front(), oldest_kept);
  EXPECT_EQ(f.c.queue.size(), 5000u);  // full: the frame was not queued
  EXPECT_TRUE(f.c.first_frame_event.is_set());

  const auto three = f.c.get_recent_frames(3);
  ASSERT_TRUE(three.has_value());
  // Recent frames come oldest first: the last three of 4000 are indexes 3997 to 3999.
  EXPECT_EQ((*three)[0], f.c.frames[3997]);
  EXPECT_EQ((*three)[2], f.c.frames[3999]);
}

TEST(CollectorFrames, NextFrameWaitsUpToItsTimeout) {
  Fixture f({BTC}, {});
  f.ready_books();
  // Times are measured from t0 and not from the start of each call. The first call gives up after
  // its default timeout, at 1 s; the second starts there and gets its frame at 3 s, after 2 s of
  // its 5 s allowance.
  std::vector<std::pair<Clock::duration, bool>> got;  // (virtual time waited, frame?)
  const auto t0 = f.clock.steady();
  net::co_spawn(f.ioc, [&]() -> net::awaitable<void> {
    FramePtr a = co_await f.c.next_frame();  // nothing comes
    got.emplace_back(f.clock.steady() - t0, a != nullptr);
    FramePtr b = co_await f.c.next_frame(5.0);  // a frame arrives at 3 s
    got.emplace_back(f.clock.steady() - t0, b != nullptr);
    FramePtr c = co_await f.c.next_frame(5.0);  // the next one 200 ms later
    got.emplace_back(f.clock.steady() - t0, c != nullptr);
  }, net::detached);
  // The second coroutine plays the feed. Its second message comes at the same virtual instant as
  // the first, inside the 100 ms interval, so the third next_frame call has to wait for the
  // message at 3.2 s.
  net::co_spawn(f.ioc, [&]() -> net::awaitable<void> {
    co_await f.clock.sleep(3s);
    f.c._on_message(R"({"data":{}})");
    f.c._on_message(R"({"data":{}})");  // within the frame interval: no attempt
    co_await f.clock.sleep(200ms);
    f.c._on_message(R"({"data":{}})");
  }, net::detached);
  ASSERT_TRUE(run_virtual(f.ioc, f.clock, [&] { return got.size() == 3; }, 1min, 0ms));
  using P = std::pair<Clock::duration, bool>;
  EXPECT_EQ(got[0], P(1s, false));
  EXPECT_EQ(got[1], P(3s, true));
  EXPECT_EQ(got[2], P(3200ms, true));
  // Two frames were built and both were received, so nothing may be left behind in the queue.
  EXPECT_TRUE(f.c.queue.empty());
}

}  // namespace
}  // namespace orvane
