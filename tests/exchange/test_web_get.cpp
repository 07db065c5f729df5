// The window's plain GET: any status is an answer, one deadline, a cap on
// the body, verified TLS, plain http only on loopback.

#include <gtest/gtest.h>

#include "exchange/endpoints.hpp"
#include "exchange/errors.hpp"
#include "exchange/web_get.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/fake_exchange/self_signed.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::exchange {
namespace {

TEST(WebGet, AnswersWithAnyStatusAndKeepsTheConnection) {
  fake::FakeExchange server;
  server.start();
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
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(WebGet, TimeOutsCapsAndAddressesFailClearly) {
  fake::FakeExchange server;
  server.start();
  WebGetter getter;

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
    EXPECT_EQ(std::string(e.what()).find("secret=abc"), std::string::npos) << e.what();
  }

  EXPECT_THROW(getter.get("http://example.com/rss"), UrlError);
  EXPECT_THROW(getter.get("ftp://127.0.0.1/x"), UrlError);
  EXPECT_THROW(getter.get("not a url"), UrlError);
}

TEST(WebGet, RefusesAnUntrustedPeer) {
  const fake::TlsIdentity served = fake::make_self_signed("localhost", {"localhost"}, {"127.0.0.1"});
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
  WebGetter trusting((dir / "served.pem").string());
  EXPECT_EQ(trusting.get(url).status, 200);
}

}  // namespace
}  // namespace orvane::exchange
