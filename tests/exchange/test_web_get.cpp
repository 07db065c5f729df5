// The window's plain GET: any status is an answer, one deadline, a cap on
// the body, verified TLS, plain http only on loopback, redirects when asked
// for.

#include <gtest/gtest.h>

#include "exchange/endpoints.hpp"
#include "exchange/errors.hpp"
#include "exchange/web_get.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/fake_exchange/self_signed.hpp"
#include "tests/support/scripted_lookup.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::exchange {
namespace {

using namespace std::chrono_literals;

TEST(WebGet, AnswersWithAnyStatusAndKeepsTheConnection) {
  fake::FakeExchange server;
  server.start();
  // Makes one path answer with status 500, while ping still gets its normal answer.
  server.add_fault({.method = "GET", .path = "/fapi/v1/ticker/price", .http_status = 500, .raw_body = "[1]"});
  WebGetter getter;
  const auto ok = getter.get(server.base_url() + "/fapi/v1/ping");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");
  const auto failed = getter.get(server.base_url() + "/fapi/v1/ticker/price?symbols=%5B%22SOLUSDT%22%5D");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "[1]");
  const auto missing = getter.get(server.base_url() + "/nowhere");
  EXPECT_EQ(missing.status, 404);
  // Three requests over one connection: neither the 500 nor the 404 made the getter give up the
  // connection it held.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(WebGet, TimeOutsCapsAndAddressesFailClearly) {
  fake::FakeExchange server;
  server.start();
  WebGetter getter;

  // The answer is held back for 1500 ms against a limit of 200 ms, a gap wide enough that a slow
  // machine does not change the outcome.
  server.add_fault({.method = "GET", .path = "/fapi/v1/ping", .delay = std::chrono::milliseconds(1500)});
  WebGetOptions quick;
  quick.timeout = std::chrono::milliseconds(200);
  EXPECT_THROW(getter.get(server.base_url() + "/fapi/v1/ping", quick), RequestTimeout);

  WebGetOptions small;
  small.max_body = 64;  // the exchange info is far larger
  try {
    getter.get(server.base_url() + "/fapi/v1/exchangeInfo?secret=abc", small);
    ADD_FAILURE() << "a body over the cap was read";
  } catch (const NetworkError& e) {
    // Error texts may end up in logs, so the query, where keys and tokens can stand, must not
    // appear in them.
    EXPECT_EQ(std::string(e.what()).find("secret=abc"), std::string::npos) << e.what();
  }

  // These fail on the address alone. Plain http needs a loopback host, and ftp is refused even
  // though its host is loopback.
  EXPECT_THROW(getter.get("http://example.com/rss"), UrlError);
  EXPECT_THROW(getter.get("ftp://127.0.0.1/x"), UrlError);
  EXPECT_THROW(getter.get("not a url"), UrlError);
}

TEST(WebGet, RefusesAnUntrustedPeer) {
  const fake::TlsIdentity served = fake::make_self_signed("localhost", {"localhost"}, {"127.0.0.1"});
  // Same names as the served certificate, so the refusal below comes from trust and not from the
  // host name.
  const fake::TlsIdentity other = fake::make_self_signed("localhost", {"localhost"}, {"127.0.0.1"});
  test::TempDir dir;
  fake::FakeConfig config;
  config.tls = served;
  fake::FakeExchange server(config);
  server.start();
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/fapi/v1/ping";

  test::write_text(dir / "other.pem", other.cert_pem);
  WebGetter stranger((dir / "other.pem").string());
  EXPECT_THROW(stranger.get(url), NetworkError);

  test::write_text(dir / "served.pem", served.cert_pem);
  // The counterpart to the refusal: same server and same address, with only the bundle changed, so
  // the bundle decided the result.
  WebGetter trusting((dir / "served.pem").string());
  EXPECT_EQ(trusting.get(url).status, 200);
}

TEST(WebGet, FollowsRedirectsUnderTheAddressRules) {
  fake::FakeExchange server;
  server.start();
  const std::string origin = server.base_url();
  const std::string authority = origin.substr(origin.find("//"));
  const std::string ping = "/fapi/v1/ping";
  struct Hop {
    std::string path;
    int status;
    std::string location;
  };
  struct Case {
    const char* name;
    std::string start;
    std::vector<Hop> hops;  // each answered once
    int status;             // of the last answer; 0: the get fails
    std::string last;       // target of the last request, or part of the error text
  };
  // Builds n redirects in which the last one leads to ping: chain(2) is /r1 to /r2, then /r2 to
  // /fapi/v1/ping.
  const auto chain = [&](int n) {
    std::vector<Hop> hops;
    for (int i = 1; i <= n; ++i)
      hops.push_back({"/r" + std::to_string(i), 302, i == n ? ping : "/r" + std::to_string(i + 1)});
    return hops;
  };
  // Relative locations resolve against the directory of the address that sent them: from
  // /fapi/v2/x/old, "../../v1/./ping" climbs to /fapi/ and gives /fapi/v1/ping. A location with
  // just a query keeps the path, and a fragment such as #top is not sent. The loop's addresses
  // carry k=secret, which the expected error text leaves out.
  const Case cases[] = {
      {"absolute path", "/old", {{"/old", 301, ping}}, 200, ping},
      {"path relative to the old one", "/fapi/v1/old", {{"/fapi/v1/old", 302, "ping"}}, 200, ping},
      {"dot segments", "/fapi/v2/x/old", {{"/fapi/v2/x/old", 303, "../../v1/./ping"}}, 200, ping},
      {"absolute address", "/old", {{"/old", 307, origin + ping + "#top"}}, 200, ping},
      {"scheme-relative address", "/old", {{"/old", 308, authority + ping}}, 200, ping},
      {"query only", ping, {{ping, 302, "?again=1"}}, 200, ping + "?again=1"},
      {"five in a row", "/r1", chain(5), 200, ping},
      {"six in a row", "/r1", chain(6), 0, "GET 127.0.0.1/r6: more than 5 redirects"},
      {"a loop", "/a?k=secret", {{"/a", 302, "/b"}, {"/b", 302, "/a?k=secret"}}, 0,
       "GET 127.0.0.1/b: redirect loop (back to 127.0.0.1/a)"},
      {"no Location", "/old", {{"/old", 302, ""}}, 302, "/old"},
      {"plain http off loopback", "/old", {{"/old", 302, "http://example.com/x"}}, 0,
       "GET 127.0.0.1/old: redirected to a refused address (plain http is only accepted for loopback hosts, not "
       "example.com)"},
      {"another scheme", "/old", {{"/old", 302, "ftp://127.0.0.1/x"}}, 0,
       "GET 127.0.0.1/old: redirected to a refused address (unsupported URL scheme: ftp)"},
  };
  WebGetOptions follow;
  follow.max_redirects = kWebRedirects;
  for (const auto& c : cases) {
    // The server is shared by the cases, so faults left unused and requests logged by one case
    // would otherwise leak into the next.
    server.clear_faults();
    server.clear_requests();
    for (const auto& h : c.hops)
      server.add_fault({.path = h.path, .http_status = h.status, .raw_body = "moved", .location = h.location});
    WebGetter getter;
    try {
      const auto answer = getter.get(origin + c.start, follow);
      EXPECT_EQ(answer.status, c.status) << c.name;
      const auto requests = server.requests();
      // Each hop costs one request, and a chain that ends at ping costs one more. A 302 without a
      // Location is itself the final answer, so nothing is added.
      ASSERT_EQ(requests.size(), c.hops.size() + (c.status == 200 ? 1 : 0)) << c.name;
      std::string target = requests.back().path;
      // The log holds path and parameters apart; joining them again lets one string check both.
      for (std::size_t i = 0; i < requests.back().params.size(); ++i)
        target += (i ? "&" : "?") + requests.back().params[i].first + "=" + requests.back().params[i].second;
      EXPECT_EQ(target, c.last) << c.name;
    } catch (const std::exception& e) {
      // A failure is right only where the table says status 0. A case that should fail but gets an
      // answer is caught by the status check above, since no answer has status 0.
      EXPECT_EQ(c.status, 0) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.last) << c.name;
    }
  }

  // Not asked to follow: the redirect is the answer.
  server.clear_faults();
  server.add_fault({.path = "/old", .http_status = 302, .location = ping});
  WebGetter getter;
  EXPECT_EQ(getter.get(origin + "/old").status, 302);
}

// Each answer comes well inside the limit, the three together do not.
TEST(WebGet, OneDeadlineCoversTheWholeChainOfRedirects) {
  fake::FakeExchange server;
  server.start();
  for (const auto& [from, to] : {std::pair{"/s1", "/s2"}, {"/s2", "/s3"}, {"/s3", "/fapi/v1/ping"}})
    server.add_fault({.path = from, .http_status = 302, .delay = 150ms, .location = to});
  WebGetter getter;
  WebGetOptions options;
  // Three redirects of 150 ms make 450 ms, past the limit, while a limit counted afresh for each
  // hop would let them through.
  options.timeout = 400ms;
  options.max_redirects = kWebRedirects;
  EXPECT_THROW(getter.get(server.base_url() + "/s1", options), RequestTimeout);
}

// An https service elsewhere never sends the request on to plain http (a
// local service); one on loopback may, as tests do.
TEST(WebGet, AnHttpsAddressIsNeverSentOnToPlainHttp) {
  // One certificate covers both names, so the remote and the local address below can reach the
  // same server and differ only in whether the name is loopback.
  const fake::TlsIdentity identity = fake::make_self_signed("exchange.test", {"exchange.test", "localhost"}, {});
  test::TempDir dir;
  test::write_text(dir / "ca.pem", identity.cert_pem);
  fake::FakeConfig config;
  config.tls = identity;
  fake::FakeExchange secure(config);
  secure.start();
  fake::FakeExchange plain;
  plain.start();
  // exchange.test is 127.0.0.1 here: an https peer that is not on loopback
  // by its name.
  test::ScriptedLookup lookup(test::ScriptedLookup::Mode::answer);
  WebGetter getter((dir / "ca.pem").string(), system_clock(), lookup.resolver());
  WebGetOptions follow;
  follow.max_redirects = kWebRedirects;
  const std::string remote = "https://exchange.test:" + std::to_string(secure.port());
  const std::string local = "https://localhost:" + std::to_string(secure.port());

  // Shows first that a redirect from https to https works for this host, so the refusal that
  // follows is about the step down to http.
  secure.add_fault({.path = "/up", .http_status = 302, .location = remote + "/fapi/v1/ping"});
  EXPECT_EQ(getter.get(remote + "/up", follow).status, 200);

  // The target is a loopback address, which plain http may normally use. It is refused here
  // because the request came from an https host elsewhere.
  secure.add_fault({.path = "/down", .http_status = 302, .location = plain.base_url() + "/fapi/v1/ping"});
  try {
    getter.get(remote + "/down", follow);
    ADD_FAILURE() << "followed https to plain http";
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "GET exchange.test/down: redirected from https to plain http");
  }
  // The refusal must come before the request is sent. This also has to be checked before the local
  // case below, which does reach the plain server.
  EXPECT_TRUE(plain.requests().empty());

  // Set again for the second attempt, since a fault here is good for one answer.
  secure.add_fault({.path = "/down", .http_status = 302, .location = plain.base_url() + "/fapi/v1/ping"});
  EXPECT_EQ(getter.get(local + "/down", follow).status, 200);
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
}  // namespace orvane::exchange
