// The rules of the reference prices and headlines, without network or
// window: the price answer, the feed's titles, the unescapes, the
// shortening and the choice of the headline of a pass.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control_panel/news_feed.hpp"

namespace orvane::test {
namespace {

using namespace control_panel;

// An n of zero or less gives an empty string, as the loop then does not run.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Decoded, the query is ["SOLUSDT","BNBUSDT"]: %5B and %5D are the brackets, %22 the quotes and
// %2C the comma. The expected text is compared whole, so a change of symbols, their order or the
// encoding shows here.
TEST(NewsFeed, PriceUrlCarriesTheSymbolListPercentEncoded) {
  EXPECT_EQ(ticker_price_url("http://127.0.0.1:8080"),
            "http://127.0.0.1:8080/fapi/v1/ticker/price?symbols=%5B%22SOLUSDT%22%2C%22BNBUSDT%22%5D");
}

// The elements are walked in order and each good one sets its symbol, so a broken element ends the
// walk but leaves the prices set before it. A body that does not parse as a whole sets nothing,
// even when a good element comes first, as the cut-off row shows.
TEST(NewsFeed, PriceAnswerSetsWhatItsElementsSetUpToTheFirstBrokenOne) {
  struct Case {
    const char* name;
    std::string body;
    // No value means that the answer did not set this price, which is different from a price of
    // zero. The caller can then leave the price it already shows.
    std::optional<std::string> sol;
    std::optional<std::string> bnb;
  };
  // The two rounding rows differ in how the number is stored. 0.125 is exact in binary, so it is a
  // true tie and goes to the even digit, 0.12. 2.675 is stored slightly below its decimal value,
  // so it is no tie and gives 2.67.
  const Case cases[] = {
      {"both, as the exchange answers",
       R"([{"symbol":"SOLUSDT","price":"142.3500","time":1750000000000},{"symbol":"BNBUSDT","price":"601.1"}])",
       "142.35", "601.10"},
      {"order does not matter", R"([{"symbol":"BNBUSDT","price":"1"},{"symbol":"SOLUSDT","price":"2"}])", "2.00",
       "1.00"},
      {"only SOL listed", R"([{"symbol":"SOLUSDT","price":"150"}])", "150.00", std::nullopt},
      {"error object instead of an array", R"({"code":-1121,"msg":"Invalid symbol."})", std::nullopt, std::nullopt},
      {"a non-number price after a good one", R"([{"symbol":"SOLUSDT","price":"142.35"},{"symbol":"BNBUSDT","price":"n/a"}])",
       "142.35", std::nullopt},
      {"a bad price ends the walk", R"([{"symbol":"BNBUSDT","price":"x"},{"symbol":"SOLUSDT","price":"1"}])",
       std::nullopt, std::nullopt},
      {"an element without symbol ends the walk", R"([{"price":"1"},{"symbol":"SOLUSDT","price":"2"}])",
       std::nullopt, std::nullopt},
      {"our symbol without price ends the walk", R"([{"symbol":"SOLUSDT"},{"symbol":"BNBUSDT","price":"2"}])",
       std::nullopt, std::nullopt},
      {"other symbols are skipped, price or not", R"([{"symbol":"BTCUSDT"},{"symbol":"SOLUSDT","price":"3"}])",
       "3.00", std::nullopt},
      {"a symbol that is not text is another symbol", R"([{"symbol":5,"price":"x"},{"symbol":"BNBUSDT","price":"4"}])",
       std::nullopt, "4.00"},
      {"an element that is not an object ends the walk", R"([{"symbol":"SOLUSDT","price":"5"},"BNBUSDT",{"symbol":"BNBUSDT","price":"6"}])",
       "5.00", std::nullopt},
      {"the later of two wins", R"([{"symbol":"SOLUSDT","price":"1"},{"symbol":"SOLUSDT","price":"2"}])", "2.00",
       std::nullopt},
      {"a JSON number", R"([{"symbol":"SOLUSDT","price":142.5}])", "142.50", std::nullopt},
      {"rounded as printf does: exact tie to even", R"([{"symbol":"SOLUSDT","price":"0.125"}])", "0.12",
       std::nullopt},
      {"rounded as printf does: binary value below", R"([{"symbol":"SOLUSDT","price":"2.675"}])", "2.67",
       std::nullopt},
      {"exponent and blanks", R"([{"symbol":"SOLUSDT","price":" 1e3 "}])", "1000.00", std::nullopt},
      {"not finite is not a price", R"([{"symbol":"SOLUSDT","price":"nan"},{"symbol":"BNBUSDT","price":"1"}])",
       std::nullopt, std::nullopt},
      {"infinity is not a price", R"([{"symbol":"BNBUSDT","price":"inf"}])", std::nullopt, std::nullopt},
      {"true is not a price", R"([{"symbol":"BNBUSDT","price":true}])", std::nullopt, std::nullopt},
      {"trailing text is not a price", R"([{"symbol":"BNBUSDT","price":"12abc"}])", std::nullopt, std::nullopt},
      {"not JSON", "<html><body>502 Bad Gateway</body></html>", std::nullopt, std::nullopt},
      {"empty body", "", std::nullopt, std::nullopt},
      {"cut off after a good element", R"([{"symbol":"SOLUSDT","price":"7"},{"symbol":"BNB)", std::nullopt,
       std::nullopt},
      {"empty array", "[]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_ticker_prices(c.body);
    // Both fields are compared in each row, so a price set by mistake fails as well as one left
    // out. The row's name tells which body was at fault.
    EXPECT_EQ(got.sol, c.sol) << c.name;
    EXPECT_EQ(got.bnb, c.bnb) << c.name;
  }
}

// A feed document without its XML declaration, so a DTD may go before it.
std::string rss(const std::string& items) {
  // The items are pasted in as raw XML, so a caller escapes its own text. The channel has a title
  // of its own, "Feed", which lies outside the items and so must not turn up among the results.
  return R"(<rss version="2.0"><channel><title>Feed</title>)" + items + "</channel></rss>";
}
// XML allows the declaration only at the very start of a document, so it is joined on by the row
// that wants it and is not part of rss().
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The limit counts items and not titles: five empty items use it up, and the title of the sixth is
// not read. Order follows where an item starts, so an outer item comes before the one inside it
// even if its title stands after it.
TEST(NewsFeed, TitlesOfTheFirstFiveItemsAreTaken) {
  struct Case {
    const char* name;
    std::string body;
    // An entry without a value is a title element without leading text. An item with no title
    // element gives no entry at all, so the list can be shorter than the number of items read.
    std::vector<Headline> titles;
  };
  // The XML parser decodes one level only: Tom&amp;apos;s becomes Tom&apos;s, and the rest is left
  // to unescape_headline. The euro row splits its string literal because a hex escape takes in
  // every hex digit after it, so the 5 would become part of the last byte. The Latin-1 row expects
  // the byte E9 to come back as the UTF-8 pair C3 A9.
  const Case cases[] = {
      {"first five of seven",
       kDeclaration + rss("<item><title>1</title></item><item><title>2</title></item><item><title>3</title></item>"
           "<item><title>4</title></item><item><title>5</title></item><item><title>6</title></item>"
           "<item><title>7</title></item>"),
       {"1", "2", "3", "4", "5"}},
      {"items at any depth, in document order",
       "<feed><a><b><item><title>deep</title></item></b></a><item><title>shallow</title></item></feed>",
       {"deep", "shallow"}},
      {"nested items: the outer one first", rss("<item><title>out</title><item><title>in</title></item></item>"),
       {"out", "in"}},
      {"nested items: the outer title after the inner item",
       rss("<item><item><title>in</title></item><title>out</title></item>"), {"out", "in"}},
      {"items without titles give no entry", rss("<item><link>x</link></item><item><title>T</title></item>"), {"T"}},
      {"a feed whose items have no titles gives an empty list", rss("<item/><item><link>x</link></item>"), {}},
      {"no items at all", rss(""), {}},
      {"only the first five items count, titled or not",
       rss("<item/><item/><item/><item/><item/><item><title>sixth</title></item>"), {}},
      {"the root is not below the root", "<item><title>root</title><item><title>child</title></item></item>",
       {"child"}},
      {"a title must be a direct child", rss("<item><x><title>deep</title></x></item>"), {}},
      {"the first title child wins", rss("<item><title>1</title><title>2</title></item>"), {"1"}},
      {"a prefixed title is another element",
       rss(R"(<item xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>D</dc:title><title>T</title></item>)"),
       {"T"}},
      {"empty titles are entries without text", rss("<item><title/></item><item><title></title></item>"),
       {std::nullopt, std::nullopt}},
      {"text before the first child element only",
       rss("<item><title>Hello <b>bold</b> tail</title></item><item><title><b>x</b>y</title></item>"),
       {"Hello ", std::nullopt}},
      {"CDATA", rss("<item><title><![CDATA[Fed & <ECB> \"cut\"]]></title></item>"), {"Fed & <ECB> \"cut\""}},
      {"entities and character references decoded",
       rss("<item><title>AT&amp;T &lt;up&gt; &#8364;5 &#x24;&quot;q&quot; it&apos;s</title></item>"),
       {"AT&T <up> \xE2\x82\xAC" "5 $\"q\" it's"}},
      {"an escaped entity stays escaped once", rss("<item><title>Tom&amp;apos;s &amp;amp;</title></item>"),
       {"Tom&apos;s &amp;"}},
      {"comments inside a title are left out", rss("<item><title>a<!-- c -->b</title></item>"), {"ab"}},
      {"blanks are text", rss("<item><title>  </title></item>"), {"  "}},
      {"a DTD without entities is fine",
       R"(<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" "http://my.netscape.com/publish/formats/rss-0.91.dtd">)"
       "<rss version=\"0.91\"><channel><item><title>ok</title></item></channel></rss>",
       {"ok"}},
      {"Latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>caf\xE9</title></item></channel></rss>",
       {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const auto got = parse_feed_titles(c.body);
    // The next line dereferences the result, so a refused body has to end the test here. An empty
    // list passes, since a feed without titles is still a feed that was read.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.titles) << c.name;
  }
}

// Each level names the level below ten times, so lol9 from laughs(9) stands for 10^9 copies of
// "lol", about 3 GB, out of a DTD of well under 1 KB. The levels must reach the entity that the
// caller's item refers to.
std::string laughs(int levels) {
  std::string dtd = "<!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= levels; ++i)
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"" + repeat("&lol" + std::to_string(i - 1) + ";", 10) + "\">";
  return dtd + "]>";
}

// Refused means no result at all, where a valid feed without titles gives an empty list. The
// difference lets a caller keep its old headlines after a bad answer.
TEST(NewsFeed, BodiesThatAreNotAFeedWeReadAreRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The document must be well formed to its end, so six good items do not save one with broken
  // markup after them. &nbsp; is refused because XML itself predefines only amp, lt, gt, quot and
  // apos. Declaring an entity is enough to be refused, used or not. The flat row has no nesting:
  // 500 references to 4000 characters make 2,000,000, so a check of depth alone would let it
  // through.
  const Case cases[] = {
      {"HTML error page", "<html><body><p>Service unavailable<br></body></html>"},
      {"plain text", "Service Unavailable"},
      {"empty body", ""},
      {"cut off", "<rss><channel><item><title>x</title>"},
      {"two roots", "<a/><b/>"},
      {"broken after the fifth item",
       rss(repeat("<item><title>t</title></item>", 6)) + "<oops"},
      {"an undeclared entity", rss("<item><title>a&nbsp;b</title></item>")},
      {"an internal entity", "<!DOCTYPE rss [<!ENTITY x \"y\">]>" + rss("<item><title>&x;</title></item>")},
      {"an entity declared but never used", "<!DOCTYPE rss [<!ENTITY x \"y\">]>" + rss("<item><title>t</title></item>")},
      {"an external entity", R"(<!DOCTYPE rss [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)" +
                                 rss("<item><title>&xxe;</title></item>")},
      {"a parameter entity", R"(<!DOCTYPE rss [<!ENTITY % p "<!ENTITY x 'y'>"> %p;]>)" +
                                 rss("<item><title>t</title></item>")},
      {"nested entities (billion laughs)", laughs(9) + rss("<item><title>&lol9;</title></item>")},
      {"a flat entity under the per-entity limit",
       "<!DOCTYPE rss [<!ENTITY a \"" + repeat("A", 4000) + "\">]>" +
           rss("<item><title>" + repeat("&a;", 500) + "</title></item>")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_feed_titles(c.body)) << c.name;
}

TEST(NewsFeed, UnescapesRunOnceEachInTheirOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In &amp;quot; the pass for &quot; finds no match, since "amp;" stands between the ampersand
  // and "quot;". The later ampersand pass then leaves &quot;, which stays. With the ampersand
  // first, the same input would end as a plain quote.
  const Case cases[] = {
      {"Tom&apos;s", "Tom's"},
      {"&quot;quoted&quot;", "\"quoted\""},
      {"it&#39;s", "it's"},
      {"AT&amp;T", "AT&T"},
      {"&amp;quot;", "&quot;"},    // the ampersand goes last and the text is not scanned again
      {"&amp;amp;", "&amp;"},
      {"&amp;apos;", "&apos;"},
      {"&amp;#39;", "&#39;"},
      {"&a&apos;pos;", "&a'pos;"},  // one pass per replacement
      {"&#39&apos;;", "&#39';"},
      {"no entities & plain", "no entities & plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_headline(c.in), c.out) << c.in;
}

// 87 code points and three dots make 90 again, so a cut headline is as long as the longest uncut
// one.
TEST(NewsFeed, HeadlinesLongerThan90CodePointsAreCutTo87AndDots) {
  const std::string e_acute = "\xC3\xA9";      // 2 bytes
  const std::string euro = "\xE2\x82\xAC";     // 3 bytes
  // The wide characters tell code points from bytes: 90 rockets are 360 bytes and still stay
  // whole. A cut by bytes could also split a character and leave invalid UTF-8.
  const std::string rocket = "\xF0\x9F\x9A\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the mixed row, 30 groups of three and the z make 91 code points in 241 bytes. The cut at 87
  // falls exactly after 29 groups.
  const Case cases[] = {
      {"empty", "", ""},
      {"89 ASCII", repeat("a", 89), repeat("a", 89)},
      {"90 ASCII", repeat("a", 90), repeat("a", 90)},
      {"91 ASCII", repeat("a", 91), repeat("a", 87) + "..."},
      {"90 two-byte", repeat(e_acute, 90), repeat(e_acute, 90)},
      {"91 two-byte", repeat(e_acute, 91), repeat(e_acute, 87) + "..."},
      {"90 four-byte", repeat(rocket, 90), repeat(rocket, 90)},
      {"91 four-byte", repeat(rocket, 91), repeat(rocket, 87) + "..."},
      {"mixed, 91", repeat("a" + euro + rocket, 30) + "z", repeat("a" + euro + rocket, 29) + "..."},
      {"long", repeat(euro, 500), repeat(euro, 87) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_headline(c.in), c.out) << c.name;
}

TEST(NewsFeed, HeadlineOfAPassIsTheEntryAtPassModuloLength) {
  // Pass 0 is due, so the feed is read on the very first pass and not only after 50 of them.
  EXPECT_TRUE(feed_due(0));
  EXPECT_TRUE(feed_due(50));
  EXPECT_TRUE(feed_due(100));
  EXPECT_FALSE(feed_due(1));
  EXPECT_FALSE(feed_due(49));
  EXPECT_FALSE(feed_due(51));

  const std::vector<Headline> five{"t0", "t1", "t2", "t3", "t4"};
  const std::vector<Headline> three{"a", "b", "c"};
  const std::vector<Headline> holes{"x", std::nullopt, "z"};
  const std::vector<Headline> none;
  struct Case {
    const char* name;
    // The rows point at the lists above, so those must stay alive and unchanged while the rows are
    // used.
    const std::vector<Headline>* list;
    std::uint64_t pass;
    std::optional<std::string> shown;
  };
  // The index is the pass modulo the length of the list: 7 % 5 is 2 and gives t2, 50 % 3 is 2 and
  // gives c, 51 % 3 is 0 and gives a. The empty list needs its own answer, as a modulo by zero is
  // undefined.
  const Case cases[] = {
      {"five read at pass 0, pass 0", &five, 0, "t0"},
      {"five read at pass 0, pass 7", &five, 7, "t2"},
      {"five read at pass 0, pass 49", &five, 49, "t4"},
      {"three read at pass 50: the third", &three, 50, "c"},
      {"three, pass 51", &three, 51, "a"},
      {"an entry without text shows nothing", &holes, 1, std::nullopt},
      {"the others still rotate", &holes, 2, "z"},
      {"an empty list shows nothing", &none, 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headline_for_pass(*c.list, c.pass), c.shown) << c.name;

  // The text shown is unescaped, then shortened.
  const std::vector<Headline> raw{repeat("&amp;", 91)};
  // The raw text is 91 times 5, or 455 code points, and only 91 once unescaped. Shortening first
  // would cut after 17 whole entities and "&a", and leave a broken entity on show.
  EXPECT_EQ(headline_for_pass(raw, 0), repeat("&", 87) + "...");
}

}  // namespace
}  // namespace orvane::test
