// Reference prices and headlines against the fake exchange and a local
// feed; the data, application settings and help pages; the appearances.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_panel/news.hpp"
#include "control_panel/real_services.hpp"
#include "control_panel/theme.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/environment.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/control_panel/loopback_http.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using control_panel::PairsTraderGUI;
using control_panel::ReferencePricesAndHeadlines;

// --- a local news feed ------------------------------------------------------------

// Serves one scripted answer per request on 127.0.0.1, one connection at a
// time, and closes each connection after its answer. A "silent" answer
// keeps the connection open and sends nothing.
class FeedServer {
 public:
  // The defaults let a test name only what it needs. With silent set, the status and the body are
  // not used.
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;
  };

  // The order matters: the socket listens and the pipe exists before the thread starts, since
  // serve() uses both. A client can connect as soon as the constructor returns, because the kernel
  // queues connections from listen() on.
  FeedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one. Test programs
    // running side by side thus do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("feed server: cannot listen");
    // Only after bind() is the chosen port known. It is read back here for url().
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The thread starts last, when the members that serve() reads are set.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe ends the poll() in serve(), which otherwise waits without a limit. The
  // descriptors are closed after the join, as the thread uses them until then and a closed number
  // could be given out again.
  ~FeedServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rss"; }
  // The answer stays in force for each later request until another call replaces it. It is copied
  // when a request has been read, so a change between two passes takes effect on the next read of
  // the feed.
  void answer(Answer a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
  }
  // A head is stored before its answer goes out. A client that has its answer therefore finds its
  // own request counted.
  int requests() const {
    std::lock_guard lock(m_);
    return static_cast<int>(heads_.size());
  }
  // Returns a copy, since the server thread may add a head and move the stored strings as soon as
  // the lock is gone.
  std::string last_request() const {
    std::lock_guard lock(m_);
    return heads_.empty() ? std::string() : heads_.back();
  }

 private:
  void serve() {
    for (;;) {
      // Both descriptors are watched together and without a timeout, so the thread rests until a
      // client or the destructor needs it.
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // An interrupted poll() is no reason to end the server, so it simply waits again.
      if (::poll(p, 2, -1) < 0) continue;
      // The pipe is looked at before the listener, so a stop wins over a connection that is also
      // waiting.
      if (p[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      // TCP may deliver the head in pieces, even with the blank line split between two of them, so
      // the whole collected text is searched each time. No request body is read: the feed is
      // fetched with GET.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // A client that closes early ends the reading, and what came so far is still recorded as a
        // request.
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      Answer a;
      {
        // The lock covers only the bookkeeping. Sending a large answer under it would hold up a
        // test that calls requests() or answer() meanwhile.
        std::lock_guard lock(m_);
        heads_.push_back(head);
        a = answer_;
      }
      // The descriptor is kept and not closed, because a close would tell the client at once that
      // no answer comes. This way only the client's own time limit ends its wait, while the loop
      // goes on to the next connection.
      if (a.silent) {
        held_.push_back(fd);
        continue;
      }
      // Content-Length is the exact size of the body, so the client can tell a whole answer from a
      // cut one. The X stands where the reason phrase goes.
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                              " X\r\nContent-Type: application/rss+xml\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      std::string_view rest = out;
      // send() may take only a part of the data, which is usual with the bodies of about 2 MiB, so
      // the rest is offered again.
      while (!rest.empty()) {
        // Without MSG_NOSIGNAL, a client that closed its end would raise SIGPIPE, which by default
        // ends the whole test program.
        const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client gave up (a body over its cap)
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  // Element 0 is the end that serve() polls, and element 1 is the end that the destructor writes
  // to.
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards answer_ and heads_, which the test and the server thread share. The descriptors and the
  // port are set before the thread starts. held_ belongs to that thread until the destructor has
  // joined it.
  mutable std::mutex m_;
  Answer answer_;
  std::vector<std::string> heads_;
  std::vector<int> held_;
};

// The titles go in as raw XML, so a test that wants a literal < or & has to write it escaped. Each
// item also has a link, as text that must not be taken for a title.
std::string feed(const std::vector<std::string>& titles) {
  std::string items;
  for (const auto& t : titles) items += "<item><title>" + t + "</title><link>https://x/</link></item>";
  return R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>News</title>)" + items +
         "</channel></rss>";
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  // Some callers build bodies of about 2 MiB from single characters, so the space is reserved
  // once.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Real time, except that, once hurried, every wait of the transport's
// watchdog is 100 times shorter: a 5-s limit then passes in 50 ms, while
// the answers still travel over real sockets.
class HurryingClock final : public Clock {
 public:
  // Acts on waits that begin after the call. One already running keeps the length it started with.
  void hurry() { hurry_ = true; }
  // The two clock readings stay real. Only the waits shrink, so time measured with this clock does
  // not run faster.
  double wall() const override { return system_clock().wall(); }
  time_point steady() const override { return system_clock().steady(); }
  net::awaitable<void> sleep(duration d) override {
    net::steady_timer t(co_await net::this_coro::executor, hurry_ ? d / 100 : d);
    co_await t.async_wait(net::use_awaitable);
  }

 private:
  // Atomic because the test sets it while the transport may read it from a thread of its own.
  std::atomic<bool> hurry_{false};
};

// The window on fakes, the fake exchange for the prices and a local feed.
struct FeedWorld {
  // The members are destroyed in reverse order: the pass goes before the window it was given, and
  // both servers and the clock outlast the two.
  HurryingClock clock;
  fake::FakeExchange exchange;
  FeedServer feed_server;
  GuiWorld world;
  std::unique_ptr<PairsTraderGUI> window;
  std::unique_ptr<ReferencePricesAndHeadlines> pass;

  // The servers' addresses are entered before the window is made from these services. A test that
  // needs another address sets it and then makes a new window, instead of changing this one.
  FeedWorld() {
    exchange.start();
    exchange.set_last_price("SOLUSDT", 142.35);
    exchange.set_last_price("BNBUSDT", 601.1);
    world.services.endpoints.fapi_url = exchange.base_url();
    world.services.endpoints.news_url = feed_server.url();
    window = world.make_window();
    pass = std::make_unique<ReferencePricesAndHeadlines>(*window, std::make_unique<exchange::WebGetter>("", clock));
  }

  struct Live {
    std::string sol, bnb, news;
  };
  // All three strings are copied under one hold of the lock, so they belong to the same moment.
  // The copies are made before the lock is released.
  Live live() {
    std::lock_guard lock(window->live_lock);
    return {window->live_sol, window->live_bnb, window->live_news};
  }
  // Runs passes until the counter reaches `n`.
  void run_to(std::uint64_t n) {
    while (pass->pass_counter() < n) pass->pass();
  }
};

TEST(ReferencePrices, EveryPassAsksForBothSymbolsAndShowsTwoDecimals) {
  FeedWorld w;
  w.pass->pass();
  EXPECT_EQ(w.live().sol, "142.35");
  EXPECT_EQ(w.live().bnb, "601.10");
  const auto requests = w.exchange.requests();
  // One request has to bring both prices. Asking for each symbol on its own would give two here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/fapi/v1/ticker/price");
  // This is the decoded form of the query that the URL test spells out in percent encoding.
  EXPECT_EQ(requests[0].param("symbols"), R"(["SOLUSDT","BNBUSDT"])");
  // Ticker prices are public data, so no key goes along with the request.
  EXPECT_FALSE(requests[0].api_key_sent);

  w.exchange.set_last_price("SOLUSDT", 150.0);
  w.pass->pass();
  EXPECT_EQ(w.live().sol, "150.00");
  EXPECT_EQ(w.exchange.requests().size(), 2u);
}

TEST(ReferencePrices, ErrorAnswersKeepWhatTheyDoNotSet) {
  struct Case {
    const char* name;
    fake::Fault fault;
    std::string sol;
    std::string bnb;
  };
  const std::string path = "/fapi/v1/ticker/price";
  // A price changes only when the answer holds a good value for it. The 500 row sets SOL alone, so
  // SOL becomes 99.50 and BNB stays at 601.10. In the row with "?", BNB comes first and becomes
  // 7.00, and then SOL keeps its 142.35.
  const Case cases[] = {
      {"an error object instead of an array", {.path = path, .http_status = 400, .code = -1121, .msg = "Invalid symbol."},
       "142.35", "601.10"},
      {"HTTP 500 with a valid body is still used",
       {.path = path, .http_status = 500, .raw_body = R"([{"symbol":"SOLUSDT","price":"99.5"}])"}, "99.50", "601.10"},
      {"a non-number price after a good one",
       {.path = path, .http_status = 200, .raw_body = R"([{"symbol":"BNBUSDT","price":"7"},{"symbol":"SOLUSDT","price":"?"}])"},
       "142.35", "7.00"},
      {"not JSON", {.path = path, .http_status = 502, .raw_body = "<html>Bad Gateway</html>"}, "142.35", "601.10"},
      {"no answer at all", {.path = path, .drop = true}, "142.35", "601.10"},
  };
  for (const auto& c : cases) {
    // Each row gets a world of its own, so no row starts from prices that an earlier one left
    // behind.
    FeedWorld w;
    w.pass->pass();  // the good values first
    w.exchange.add_fault(c.fault);
    w.pass->pass();
    EXPECT_EQ(w.live().sol, c.sol) << c.name;
    EXPECT_EQ(w.live().bnb, c.bnb) << c.name;
    // A failed pass counts too. The counter decides when the feed is due and which headline is
    // next, so both would stand still if a failure held it back.
    EXPECT_EQ(w.pass->pass_counter(), 2u) << c.name;
  }
}

TEST(ReferencePrices, ASlowAnswerEndsAtTheFiveSecondLimit) {
  FeedWorld w;
  w.pass->pass();
  // The answer is held for 60 s of real time; the limit cuts it off.
  w.exchange.add_fault({.path = "/fapi/v1/ticker/price", .delay = std::chrono::seconds(60), .pass_through = true});
  // The held answer would carry this new price. If it were waited for, the label would read 1.00
  // instead of 142.35.
  w.exchange.set_last_price("SOLUSDT", 1.0);
  // The clock is hurried only after the first pass, so the good prices were fetched with the full
  // time limit.
  w.clock.hurry();
  w.pass->pass();
  EXPECT_EQ(w.live().sol, "142.35");
  EXPECT_EQ(w.pass->pass_counter(), 2u);
}

TEST(Headlines, FeedIsReadOnEvery50thPassAndTheHeadlinesRotate) {
  FeedWorld w;
  w.feed_server.answer({200, feed({"t0", "t1", "t2", "t3", "t4", "t5 never read"})});
  w.pass->pass();
  EXPECT_EQ(w.live().news, "t0");
  EXPECT_EQ(w.feed_server.requests(), 1);
  const std::string head = w.feed_server.last_request();
  // rfind with position 0 tests for a prefix: it can match only at the very start of the head.
  EXPECT_EQ(head.rfind("GET /rss HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos) << head;

  // These are passes 1 to 49. With five titles, pass 7 shows t2 and pass 49 shows t4.
  for (std::uint64_t n = 1; n < 50; ++n) {
    w.pass->pass();
    EXPECT_EQ(w.live().news, "t" + std::to_string(n % 5)) << "pass " << n;
  }
  EXPECT_EQ(w.feed_server.requests(), 1) << "read on pass 0 only so far";

  // Three titles read at pass 50: the third is shown first.
  w.feed_server.answer({200, feed({"a", "b", "c"})});
  // This is pass 50, when the feed is due again. 50 % 3 is 2, so the new list starts at "c", and
  // pass 51 goes on with "a".
  w.pass->pass();
  EXPECT_EQ(w.feed_server.requests(), 2);
  EXPECT_EQ(w.live().news, "c");
  w.pass->pass();
  EXPECT_EQ(w.live().news, "a");
}

// A feed that moved answers with a redirect: it is followed, and the
// request asks for an answer of any type (feeds come as
// application/rss+xml, text/xml and the like).
TEST(Headlines, AFeedThatMovedIsFollowed) {
  FeedWorld w;
  w.feed_server.answer({200, feed({"from the new place"})});
  LoopbackHttp old_place({{"/rss", LoopbackHttp::redirect(w.feed_server.url(), "301 Moved Permanently")}});
  w.world.services.endpoints.news_url = old_place.url("/rss");
  // The world's own window was made with the feed server's address, so a new window is made after
  // the change.
  auto window = w.world.make_window();
  ReferencePricesAndHeadlines pass(*window, std::make_unique<exchange::WebGetter>());
  pass.pass();
  {
    std::lock_guard lock(window->live_lock);
    EXPECT_EQ(window->live_news, "from the new place");
  }
  // One request at the old address is enough: the redirect is followed and not asked for again.
  ASSERT_EQ(old_place.heads().size(), 1u);
  // Both hops are checked, because a redirected request is a new one and could lose the headers of
  // the first.
  for (const auto& head : {old_place.heads().front(), w.feed_server.last_request()}) {
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0\r\n"), std::string::npos) << head;
  }
}

TEST(Headlines, UnreachableFeedAtTheFirstPassShowsTheInitialEntryFromTheNext) {
  FeedWorld w;
  // The test counts on nothing listening on port 9 of the loopback address, so the connection is
  // refused quickly and no time limit has to pass.
  w.world.services.endpoints.news_url = "http://127.0.0.1:9/rss";
  auto window = w.world.make_window();
  ReferencePricesAndHeadlines pass(*window, std::make_unique<exchange::WebGetter>());
  pass.pass();
  {
    std::lock_guard lock(window->live_lock);
    EXPECT_EQ(window->live_news, "") << "the label keeps its built text";
    EXPECT_EQ(window->live_sol, "142.35") << "the prices do not wait for the feed";
  }
  // Pass 1 is not due for a read, so the failure of pass 0 no longer matters and the entry that
  // the list starts with is shown.
  pass.pass();
  std::lock_guard lock(window->live_lock);
  EXPECT_EQ(window->live_news, "Live Market Tracking Active...");
}

TEST(Headlines, FeedsThatFailKeepTheListAndShowNothingThatPass) {
  // Nine levels of ten references each make 10^9 copies of "lol" if the parser expands them. The
  // document around them is otherwise a valid feed, so only the entities can be the reason for its
  // refusal.
  const std::string bomb = [] {
    std::string dtd = "<!DOCTYPE rss [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
      dtd += "<!ENTITY l" + std::to_string(i) + " \"" + repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    return dtd + "]><rss><channel><item><title>&l9;</title></item></channel></rss>";
  }();
  // A flat entity just under the parser's per-entity limit, referenced
  // until the body is near the cap: hundreds of megabytes if expanded.
  const std::string flat = "<!DOCTYPE rss [<!ENTITY a \"" + repeat("A", 4000) + "\">]><rss><channel><item><title>" +
                           repeat("&a;", 600000) + "</title></item></channel></rss>";
  // The filler sits in an XML comment, so the feed stays valid at any length and only its size is
  // tested. The size must be at least that of head and tail together, as the unsigned subtraction
  // would wrap around otherwise.
  const auto padded = [](std::size_t size) {
    const std::string head = "<rss><channel><!--", tail = "--><item><title>big</title></item></channel></rss>";
    return head + repeat("x", size - head.size() - tail.size()) + tail;
  };
  // One byte over the cap is the smallest body to be refused. The test of valid feeds uses one of
  // exactly the cap.
  const std::string over_cap = padded(control_panel::kMaxFeedBody + 1);
  struct Case {
    const char* name;
    FeedServer::Answer answer;
  };
  // The flat body holds 600,000 references of three bytes, 1.8 million in all. That is below the
  // cap of 2,097,152, so the size check does not catch it and the parser has to refuse it. The 503
  // row fails for its empty body and not for its status.
  const Case cases[] = {
      {"not XML", {200, "<html><body>Service unavailable<br></body></html>"}},
      {"an error status with an empty body", {503, ""}},
      {"nested entities", {200, bomb}},
      {"a flat entity bomb", {200, flat}},
      {"a body over the 2 MiB cap", {200, over_cap}},
  };
  for (const auto& c : cases) {
    FeedWorld w;
    w.feed_server.answer({200, feed({"one", "two", "three"})});
    // Runs passes 0 to 49 and leaves pass 50, the next read of the feed, to the test. 49 % 3 is 1,
    // so "two" is on show.
    w.run_to(50);
    ASSERT_EQ(w.live().news, "two") << c.name;  // pass 49
    w.feed_server.answer(c.answer);
    w.pass->pass();  // pass 50 reads the feed, which fails
    EXPECT_EQ(w.feed_server.requests(), 2) << c.name;
    // If the failed pass had shown an entry of the kept list, it would be the one at 50 % 3,
    // "three". The unchanged "two" shows that the pass left the label alone.
    EXPECT_EQ(w.live().news, "two") << c.name << ": nothing shown on the failed pass";
    EXPECT_EQ(w.pass->headlines(), (std::vector<control_panel::Headline>{"one", "two", "three"})) << c.name;
    // 51 % 3 is 0, so the rotation goes on by the counter as if pass 50 had shown its headline.
    w.pass->pass();  // pass 51: the kept list rotates on
    EXPECT_EQ(w.live().news, "one") << c.name;
  }
}

TEST(Headlines, AnyStatusWithAValidFeedUpToTheCapIsUsed) {
  FeedWorld w;
  // The status is not looked at, only whether the body is a feed.
  w.feed_server.answer({500, feed({"still news"})});
  w.pass->pass();
  EXPECT_EQ(w.live().news, "still news");

  const std::string head = "<rss><channel><!--", tail = "--><item><title>big but whole</title></item></channel></rss>";
  // Filled up to exactly kMaxFeedBody bytes: the cap itself is still allowed.
  w.feed_server.answer({200, head + repeat("x", control_panel::kMaxFeedBody - head.size() - tail.size()) + tail});
  // Stops after pass 50, the one that reads the large body.
  w.run_to(51);
  EXPECT_EQ(w.live().news, "big but whole");
}

TEST(Headlines, ASilentFeedEndsAtTheFiveSecondLimit) {
  FeedWorld w;
  w.feed_server.answer({200, feed({"one", "two"})});
  w.run_to(50);
  w.feed_server.answer({.status = 200, .body = "", .silent = true});
  // Hurried only now, so the read on pass 0 had its full limit and just the silent answer runs
  // into the short one.
  w.clock.hurry();
  w.pass->pass();
  // The second request did arrive, so the pass ended for want of an answer and not for want of a
  // connection.
  EXPECT_EQ(w.feed_server.requests(), 2);
  // With two titles, pass 50 would show the entry at 50 % 2, "one", so "two" means that nothing
  // was shown.
  EXPECT_EQ(w.live().news, "two") << "nothing shown on the failed pass (49 showed \"two\")";
  EXPECT_EQ(w.pass->headlines(), (std::vector<control_panel::Headline>{"one", "two"}));
  EXPECT_EQ(w.pass->pass_counter(), 51u);
}

TEST(Headlines, EmptyTitlesAndTitlelessFeedsLeaveTheLabelAsItWas) {
  FeedWorld w;
  // The third title is decoded twice. The XML parser turns it into it&apos;s &amp;quot; and the
  // unescapes then make it's &quot; of that. The last entity stays as text, because the ampersand
  // is replaced after the quotes.
  w.feed_server.answer({200, R"(<rss><channel><item><title>x</title></item><item><title/></item>)"
                             R"(<item><title>it&amp;apos;s &amp;amp;quot;</title></item></channel></rss>)"});
  w.pass->pass();
  EXPECT_EQ(w.live().news, "x");
  w.pass->pass();
  EXPECT_EQ(w.live().news, "x") << "an entry without text shows nothing";
  w.pass->pass();
  EXPECT_EQ(w.live().news, "it's &quot;");

  // Items without titles: the list is emptied and the last headline stays.
  w.run_to(50);
  w.feed_server.answer({200, "<rss><channel><item><link>l</link></item></channel></rss>"});
  // Pass 49 met the entry without text, as 49 % 3 is 1. What is on show therefore comes from pass
  // 48, the "x" at index 0.
  const std::string before = w.live().news;
  w.pass->pass();
  // A valid feed without titles replaces the list with an empty one, while a feed that fails
  // leaves the list as it was. With nothing to rotate, passes 50 and 51 both leave the label
  // alone.
  EXPECT_TRUE(w.pass->headlines().empty());
  w.pass->pass();
  EXPECT_EQ(w.live().news, before);
}

TEST(Headlines, LongTitlesAreCutAndMarkupStaysText) {
  FeedWorld w;
  // 91 characters in 182 bytes, one character over the limit of 90.
  const std::string ninety_one = repeat("\xC3\xA9", 91);
  // The parser turns the first title into <b>bold</b> &lt;i&gt;. The unescapes do not know lt and
  // gt, so the second tag stays escaped.
  w.feed_server.answer({200, feed({"&lt;b&gt;bold&lt;/b&gt; &amp;lt;i&amp;gt;", ninety_one})});
  w.pass->pass();
  EXPECT_EQ(w.live().news, "<b>bold</b> &lt;i&gt;") << "only the four unescapes run";
  w.pass->pass();
  EXPECT_EQ(w.live().news, repeat("\xC3\xA9", 87) + "...");
}

// The thread itself: started only when the window runs its background
// threads, one pass, then a 5-s wait through the window's sleeper.
TEST(Headlines, LoopRunsOnItsThreadAndWaitsFiveSecondsBetweenPasses) {
  FeedWorld w;
  w.feed_server.answer({200, feed({"from the thread"})});
  // Guards waits, which the window's threads fill. These variables are declared before the window,
  // so they outlive the threads that use them.
  std::mutex m;
  std::condition_variable_any cv;
  std::vector<std::chrono::milliseconds> waits;
  // Must be set before make_window(), which starts the threads according to it.
  w.world.services.start_background_threads = true;
  // Stands in for the real wait: it notes the length asked for and then blocks until the stop. The
  // loop thus makes one pass only, and the test does not spend the five seconds.
  w.world.services.sleep_for = [&](std::chrono::milliseconds d, std::stop_token stop) {
    {
      std::lock_guard lock(m);
      waits.push_back(d);
    }
    std::unique_lock lock(m);
    // The predicate is false throughout, so only a stop request ends this wait. The
    // condition_variable_any is needed here, as the plain condition_variable has no wait that
    // takes a stop token.
    cv.wait(lock, stop, [] { return false; });
    // False tells the loop that it was stopped, the same answer that sleep_unless_stopped gives.
    return false;
  };
  auto window = w.world.make_window();
  // A real-time limit, so that a thread that shows nothing fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      // Held for one look only. The lock is released before the sleep, so the pass can write its
      // headline in between.
      std::lock_guard lock(window->live_lock);
      if (window->live_news == "from the thread") break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the thread showed no headline";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(window->live_lock);
    EXPECT_EQ(window->live_sol, "142.35");
  }
  window.reset();  // stops and joins the threads
  std::lock_guard lock(m);
  // Searched for and not compared with the whole list, because any other thread that uses the same
  // sleeper adds its own waits to it.
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(5000)), waits.end());
}

// --- the data, application settings and help pages --------------------------------

// Records every autostart call; throws when told to.
class RecordingDesktop final : public control_panel::Desktop {
 public:
  struct Call {
    bool on;
    fs::path executable;
    fs::path working_directory;
  };
  std::vector<Call> calls;
  std::vector<fs::path> opened;
  // Makes both kinds of call fail, each in its own way: open_folder reports through its callback
  // and set_autostart throws.
  bool fail = false;
  // The folder is noted before the failure is reported, so a failed opening still counts as an
  // attempt. The callback runs inside the call, without any event loop.
  void open_folder(const fs::path& folder, std::function<void(const std::string&)> on_failure) override {
    opened.push_back(folder);
    if (fail) on_failure("xdg-open was not found");
  }
  std::optional<fs::path> desktop_folder() override { return std::nullopt; }
  void set_autostart(bool on, const fs::path& executable, const fs::path& working_directory) override {
    // Noted before the throw, so a test can count the failed attempts too.
    calls.push_back({on, executable, working_directory});
    if (fail) throw std::runtime_error("read-only config folder");
  }
};

QString text_colour(QWidget* w) { return control_panel::style_of(w).text; }

TEST(DataPage, OpenCreatesTheDataFolderAndOpensIt) {
  GuiWorld world;
  auto desktop = std::make_shared<RecordingDesktop>();
  world.services.desktop = desktop;
  auto w = world.make_window();
  auto* page = w->frm_history;
  auto labels = page->findChildren<QLabel*>();
  // The labels are reached by index below, so a wrong count has to end the test first.
  // findChildren lists them in the order in which they were added to the page.
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->text(), "Data & Diagnostics");
  EXPECT_EQ(labels[0]->font().pixelSize(), 24);
  EXPECT_TRUE(labels[0]->font().bold());
  EXPECT_EQ(labels[1]->text(),
            "Manage your trade history and export diagnostic logs for support.\n"
            "Diagnostic logs are obfuscated to protect your proprietary mathematical algorithms.");
  EXPECT_EQ(text_colour(labels[1]), "#888888");
  const auto buttons = page->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->text(), QString::fromUtf8("\U0001F4C2 Open CSV History Folder"));
  EXPECT_EQ(control_panel::style_of(buttons[0]).fill, "#2A2A2A");
  EXPECT_EQ(buttons[1]->text(), QString::fromUtf8("\U0001F6E1\uFE0F Export Diagnostic Logs"));
  EXPECT_EQ(control_panel::style_of(buttons[1]).fill, "#4A2000");
  for (auto* b : buttons) EXPECT_EQ(b->width(), 250);

  const fs::path data = world.app.path() / "data";
  // Making the window must not create the folder, or the first click would prove nothing.
  ASSERT_FALSE(fs::exists(data));
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_TRUE(fs::is_directory(data));
  // The second click finds the folder already there, which has to work like the first.
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_EQ(desktop->opened, (std::vector<fs::path>{data, data}));

  // No folder can be made: silent. Nothing opens it: a message box says so.
  fs::remove(data);
  // A plain file in the folder's place makes creating the folder fail, whatever rights the user
  // running the test has.
  write_text(data, "a file where the folder goes");
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  // Still the two openings from before: without a folder, the desktop is not asked to open one.
  EXPECT_EQ(desktop->opened.size(), 2u);
  EXPECT_TRUE(world.dialogs->calls.empty());
  fs::remove(data);
  desktop->fail = true;
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_TRUE(fs::is_directory(data));
  // The only dialog so far, so the failed creation above left none behind.
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].kind, "error");
  EXPECT_EQ(world.dialogs->calls[0].title, "Folder Not Opened");
  EXPECT_EQ(world.dialogs->calls[0].text,
            "The data folder could not be opened:\n" + data.string() + "\n\nxdg-open was not found");
}

// The desktop's launcher itself: missing, failing after its start, or
// working (it gets the folder, and never the API secret).
TEST(DataPage, TheDesktopLauncherReportsEveryWayItFails) {
  TempDir dir;
  const fs::path args = dir / "args";
  const fs::path env = dir / "env";
  // Makes a small executable shell script that plays the desktop's launcher, so the test needs no
  // desktop and opens no window.
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    write_text(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // The secret is put into this process's environment, which a child inherits by default. The last
  // row can then show that the launcher was started without it.
  env_set("BINANCE_API_SECRET", "launcher-must-not-see-this");
  struct Case {
    const char* name;
    std::string launcher;
    std::string failure;  // "" when the folder opens
  };
  // The working script writes its argument first and its environment second. When the env file
  // exists, the args file is therefore already written.
  const Case cases[] = {
      {"not installed", "orvane-no-such-launcher",
       "orvane-no-such-launcher was not found: nothing on this desktop opens folders (Debian: install xdg-utils)"},
      {"fails after its start", script("fails", "exit 3"), "ended with status 3"},
      {"opens", script("opens", "printf '%s' \"$1\" > '" + args.string() + "'; env > '" + env.string() + "'"), ""},
  };
  for (const auto& c : cases) {
    auto desktop = control_panel::make_desktop(c.launcher);
    std::optional<std::string> failure;
    // The blank in the name shows that the folder reaches the launcher as one argument and is not
    // split by a shell.
    const fs::path folder = dir / "data folder";
    // The reason is kept by reference and may arrive later, so the event loop has to run below
    // before the result is looked at.
    desktop->open_folder(folder, [&](const std::string& reason) { failure = reason; });
    // The launcher ends on its own; its watch reports within a few polls.
    for (int i = 0; i < 300 && !failure && !(c.failure.empty() && fs::exists(env)); ++i) {
      // Results arrive through the event loop. 300 rounds of 10 ms give the launcher about three
      // seconds, and the loop ends early on a failure or, in the working row, once the env file
      // exists.
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Another 300 ms or so let a late failure report come in. Without them, the working row could
    // pass before its launcher's end was noticed.
    for (int i = 0; i < 30; ++i) {  // the watch ends itself
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.failure.empty()) {
      EXPECT_FALSE(failure) << c.name << ": " << failure.value_or("");
      EXPECT_EQ(read_text(args), folder.string()) << c.name;
      EXPECT_EQ(read_text(env).find("launcher-must-not-see-this"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_NE(failure->find(c.failure), std::string::npos) << c.name << ": " << *failure;
    }
  }
  // The environment belongs to the whole process, so the variable is taken out again for the tests
  // that follow.
  env_unset("BINANCE_API_SECRET");
}

TEST(AppSettingsPage, StartsDarkWithBothSwitchesOff) {
  GuiWorld world;
  auto w = world.make_window();
  EXPECT_EQ(w->frm_app_settings->findChildren<QLabel*>()[0]->text(), "App Settings");
  EXPECT_EQ(w->theme_combo->currentText(), "Dark");
  ASSERT_EQ(w->theme_combo->count(), 2);
  EXPECT_EQ(w->theme_combo->itemText(0), "Dark");
  EXPECT_EQ(w->theme_combo->itemText(1), "Light");
  EXPECT_EQ(w->sw_startup->text(), "Start Bot on Login");
  EXPECT_FALSE(w->sw_startup->isChecked());
  EXPECT_EQ(w->sw_sound->text(), "Enable Sound Alerts on Trade");
  EXPECT_FALSE(w->sw_sound->isChecked());
  EXPECT_EQ(w->frm_app_settings->parentWidget(), w->centralWidget());
}

TEST(AppSettingsPage, StartupSwitchMakesAndRemovesTheEntryForTheRunningExecutable) {
  GuiWorld world;
  auto desktop = std::make_shared<RecordingDesktop>();
  world.services.desktop = desktop;
  // The path holds a blank, to show that it is handed on as it is. The working folder expected
  // below is the executable's own folder.
  world.services.executable = "/opt/orvane bot/orvane";
  auto w = world.make_window();

  // Three clicks from the off position give on, off and on, hence the comparison with the middle
  // index below.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  ASSERT_EQ(desktop->calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(desktop->calls[i].on, i != 1) << i;
    EXPECT_EQ(desktop->calls[i].executable, fs::path("/opt/orvane bot/orvane"));
    EXPECT_EQ(desktop->calls[i].working_directory, fs::path("/opt/orvane bot"));
  }

  // A failure says nothing, and the switch keeps the user's position.
  desktop->fail = true;
  // The switch was on after three clicks, so this one turns it off and the next one on again,
  // though both calls throw.
  QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  EXPECT_FALSE(w->sw_startup->isChecked());
  QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  EXPECT_TRUE(w->sw_startup->isChecked());
  // Three calls that worked and two that failed: a failure is neither retried nor does it stop
  // later clicks from being acted on.
  EXPECT_EQ(desktop->calls.size(), 5u);
  EXPECT_TRUE(world.dialogs->calls.empty());
}

// Each switch acts on every change of its state, however the change is
// made: a click, the keyboard, an assistive tool's toggle action or a
// program's toggle() (neither sends a click); once per change, and never
// when the settings load sets the sound switch.
TEST(AppSettingsPage, SwitchesActOnEveryChangeOfTheirStateHoweverItIsMade) {
  struct Case {
    const char* name;
    // Changes the switch to its other state once. Each row does so by another route through Qt.
    std::function<void(QCheckBox*)> flip;
  };
  const Case cases[] = {
      {"mouse click", [](QCheckBox* sw) { QTest::mouseClick(sw, Qt::LeftButton); }},
      {"space key", [](QCheckBox* sw) { QTest::keyClick(sw, Qt::Key_Space); }},
      {"accessibility toggle action",
       [](QCheckBox* sw) {
         QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sw);
         // ASSERT_TRUE returns from the lambda alone, which keeps the null pointers from being
         // used. The missing flip then shows in the checks after it.
         ASSERT_TRUE(a && a->actionInterface());
         ASSERT_TRUE(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
         a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
       }},
      {"toggle()", [](QCheckBox* sw) { sw->toggle(); }},
      {"setChecked", [](QCheckBox* sw) { sw->setChecked(!sw->isChecked()); }},
  };
  // Gives the complete text of the file in the layout that the window saves, so the comparisons
  // below are exact. Only the value of sound_alerts varies, and any other line changed by a save
  // would show.
  const auto settings = [](const char* sound) {
    return std::string("app_settings:\n  sound_alerts: ") + sound +
           "\npairs_trading:\n  hedge_ratio: 0.5\n  notional_per_leg: 160.0\n  z_entry_threshold: 3.0\n"
           "symbols:\n- BTC/USDT:USDT\n- ETH/USDT:USDT\n";
  };
  for (const auto& c : cases) {
    GuiWorld world;
    auto desktop = std::make_shared<RecordingDesktop>();
    world.services.desktop = desktop;
    const fs::path file = world.app / "user_settings.yaml";
    write_text(file, settings("false"));
    auto w = world.make_window();
    w->select_frame("app_settings");
    w->show();
    // Begun after the window is made, so only the output of the flips and the later load is
    // captured.
    CaptureSink out;

    // Flipped twice, on and off again: two changes have to give exactly two calls.
    c.flip(w->sw_startup);
    c.flip(w->sw_startup);
    ASSERT_EQ(desktop->calls.size(), 2u) << c.name;
    EXPECT_TRUE(desktop->calls[0].on) << c.name;
    EXPECT_FALSE(desktop->calls[1].on) << c.name;

    c.flip(w->sw_sound);
    EXPECT_TRUE(w->sw_sound->isChecked()) << c.name;
    // The file is read straight after the flip, so the save has to happen within the change itself
    // and not at some later moment.
    EXPECT_EQ(read_text(file), settings("true")) << c.name;
    c.flip(w->sw_sound);
    EXPECT_EQ(read_text(file), settings("false")) << c.name;
    // One line for each of the two flips. A switch that acted on both the click and the change
    // would print more.
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Config Saved!", "Config Saved!"})) << c.name;

    // The load sets the switch and saves nothing.
    write_text(file, settings("true"));
    // The switch is off and the file says true, so this load really changes its state. Had that
    // counted as the user's change, there would be a third saved line.
    w->load_yaml_config();
    EXPECT_TRUE(w->sw_sound->isChecked()) << c.name;
    EXPECT_EQ(out.lines().size(), 2u) << c.name;
    EXPECT_TRUE(world.dialogs->calls.empty()) << c.name;
  }
}

TEST(AppSettingsPage, StartupSwitchWritesTheXdgEntryThroughTheDesktop) {
  TempDir config;
  // Points the autostart folder into a temporary one, so the test does not touch the entries of
  // the user who runs it.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  GuiWorld world;
  world.services.desktop = control_panel::make_desktop();
  world.services.executable = world.app.path() / "orvane";
  auto w = world.make_window();
  const fs::path entry = config.path() / "autostart" / "orvane.desktop";

  QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read_text(entry);
  // The quotes keep a path with blanks together as one command. The line break in the search pins
  // the end of the line, so nothing may follow the path.
  EXPECT_NE(text.find("Exec=\"" + (world.app.path() / "orvane").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Path=" + world.app.path().string() + "\n"), std::string::npos) << text;
  QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  EXPECT_FALSE(fs::exists(entry));
  // A third click shows that the entry can be made again after its removal.
  QTest::mouseClick(w->sw_startup, Qt::LeftButton);
  EXPECT_TRUE(fs::exists(entry));
}

TEST(Desktop, DesktopFolderFollowsTheXdgUserDirs) {
  TempDir config, home;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  ScopedEnv home_env("HOME", home.path().string());
  const auto desktop = control_panel::make_desktop();
  // Home and configuration are separate temporary folders, so this answer can only come from HOME.
  EXPECT_EQ(desktop->desktop_folder(), home.path() / "Desktop") << "without user-dirs.dirs";
  write_text(config.path() / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The file was written after the first question to the same object, so the answer must be looked
  // up anew each time. $HOME in the file is replaced by the home folder.
  EXPECT_EQ(desktop->desktop_folder(), home.path() / "Schreibtisch");
}

TEST(HelpPage, ShowsTheHelpTextAsPlainText) {
  GuiWorld world;
  auto w = world.make_window();
  const auto labels = w->frm_help->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->text(), "Help & Support");
  EXPECT_EQ(labels[1]->text(),
            "Orvane Crypto Bot uses Statistical Arbitrage to trade correlated perpetual futures.\n\n"
            "Z-Score Metrics:\n- Live Z-Score: The current deviation from the mean.\n"
            "- Anchored Z-Score: Protects against extreme structural market breaks.\n\n"
            "Notional Sizing:\nThe Notional setting represents the dollar value placed on EACH leg of the trade. "
            "A $160 setting means $160 Long and $160 Short simultaneously.");
  // Plain text is set outright, because a label otherwise guesses from its content whether to read
  // it as rich text.
  EXPECT_EQ(labels[1]->textFormat(), Qt::PlainText);
  EXPECT_EQ(labels[1]->font().pixelSize(), 14);
}

// --- the appearances --------------------------------------------------------------

struct PageOfWindow {
  const char* key;
  // A pointer to a member, so the table can be a constant made before any window exists. A page is
  // looked up with it in the window at hand.
  QFrame* PairsTraderGUI::*frame;
};
// The key is what select_frame() takes, and the member is the frame that it brings up. The two in
// a row must belong together, or the test would check the colours of a hidden page.
constexpr PageOfWindow kPages[] = {
    {"dashboard", &PairsTraderGUI::frm_dash},     {"settings", &PairsTraderGUI::frm_settings},
    {"keys", &PairsTraderGUI::frm_keys},          {"history", &PairsTraderGUI::frm_history},
    {"app_settings", &PairsTraderGUI::frm_app_settings}, {"help", &PairsTraderGUI::frm_help},
};

// Puts the appearance back for the tests that follow.
struct DarkAgain {
  // Runs in a destructor, so the appearance is also put back when an assertion ends the test
  // early. It belongs to the application object, which the tests share.
  ~DarkAgain() { control_panel::apply_appearance(*qApp, "Dark"); }
};

TEST(Appearance, ThemeSwitchRecoloursEveryPageAndKeepsTheWindowsOwnColours) {
  DarkAgain restore;
  GuiWorld world;
  auto w = world.make_window();
  w->show();
  // Starting from dark, this covers a change in each direction and a return to a mode used before.
  // It ends in Light, which the last check of the test relies on.
  const QString modes[] = {"Light", "Dark", "Light"};
  for (const QString& mode : modes) {
    // Sends the signal that a user's choice in the list sends, without opening the list. The entry
    // shown in the box does not change by this.
    emit w->theme_combo->textActivated(mode);
    const auto c = control_panel::theme_colours(mode);
    EXPECT_EQ(control_panel::current_appearance(), mode);
    for (const auto& p : kPages) {
      w->select_frame(p.key);
      // Applies the table's member pointer to this window to get its frame.
      QFrame* page = w.get()->*p.frame;
      EXPECT_EQ(page->palette().color(QPalette::WindowText), QColor(c.text)) << mode.toStdString() << " " << p.key;
      EXPECT_EQ(page->palette().color(QPalette::ButtonText), QColor(c.button_text)) << mode.toStdString() << " " << p.key;
      // Draws the window into an image, so the pixels show what is really painted and not just
      // what the palettes say.
      const QImage shot = w->grab().toImage();
      // The sidebar keeps its own fill; the dashboard its own background;
      // the other pages show the appearance's.
      EXPECT_EQ(shot.pixelColor(10, 840), QColor("#181818")) << mode.toStdString() << " " << p.key;
      if (page == w->frm_history || page == w->frm_app_settings || page == w->frm_help || page == w->frm_dash) {
        // The dashboard paints its own background in every mode. The other three pages checked
        // here take the window colour of the appearance.
        const QColor bg = page == w->frm_dash ? QColor(w->color_bg) : QColor(c.window);
        EXPECT_EQ(shot.pixelColor(1190, 840), bg) << mode.toStdString() << " " << p.key;
      }
    }
    // Text the window colours itself stays; the rest follows the mode.
    const auto history_labels = w->frm_history->findChildren<QLabel*>();
    // This grey is the label's own colour, so it has to survive each change, while the heading
    // next to it takes the mode's text colour.
    EXPECT_EQ(history_labels[1]->palette().color(QPalette::WindowText), QColor("#888888")) << mode.toStdString();
    EXPECT_EQ(history_labels[0]->palette().color(QPalette::WindowText), QColor(c.text)) << mode.toStdString();
    EXPECT_EQ(w->sw_sound->palette().color(QPalette::WindowText), QColor(c.text)) << mode.toStdString();
    EXPECT_EQ(w->theme_combo->palette().color(QPalette::Base), QColor(c.entry)) << mode.toStdString();
  }
  // Anything but the two modes changes nothing.
  w->_on_theme_change("Purple");
  // The loop ended in Light, so an unknown name that fell back to Dark would be noticed here.
  EXPECT_EQ(control_panel::current_appearance(), "Light");
}

}  // namespace
}  // namespace orvane::test
