/*
 * Checks how an address is split into the parts a connection needs, which addresses are refused,
 * and how environment variables replace the default endpoints. Accepted addresses are compared
 * part by part, including the Host header rebuilt from them.
 */
#include "exchange/endpoints.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace orvane::exchange {
namespace {

// A missing port becomes 443 for https and wss and is then left out of the Host header, while 8443
// stays in it. IPv6 brackets are dropped from host but restored in the header. A query without a
// path gets a leading slash, so "?x=1" becomes "/?x=1".
TEST(ParseUrl, Accepted) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"https://fapi.binance.com", "https", "fapi.binance.com", 443, "/", "fapi.binance.com"},
      {"wss://fstream.binance.com/public/stream?streams=a/b", "wss", "fstream.binance.com", 443,
       "/public/stream?streams=a/b", "fstream.binance.com"},
      {"http://127.0.0.1:8080/fapi/v1/ping", "http", "127.0.0.1", 8080, "/fapi/v1/ping", "127.0.0.1:8080"},
      {"ws://localhost:9001", "ws", "localhost", 9001, "/", "localhost:9001"},
      {"http://[::1]:81?x=1", "http", "::1", 81, "/?x=1", "[::1]:81"},
      {"HTTPS://example.com:8443/a", "https", "example.com", 8443, "/a", "example.com:8443"},
  };
  for (const auto& c : cases) {
    const Url u = parse_url(c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
    EXPECT_EQ(u.host_header(), c.host_header) << c.text;
  }
}

// Plain http and ws pass for loopback hosts in the table above, but are refused here for other
// hosts.
TEST(ParseUrl, Refused) {
  const char* bad[] = {
      "http://fapi.binance.com",     // plain HTTP off the machine
      "ws://10.0.0.1:9000/stream",   // plain websocket off the machine
      "ftp://127.0.0.1/",            // scheme
      "fapi.binance.com",            // not absolute
      "https://user:pw@host/",       // credentials
      "https://host:0/", "https://host:70000/", "https://:443/", "http://[::1/",
  };
  for (const char* text : bad) EXPECT_THROW(parse_url(text), UrlError) << text;
}

// The guards are named locals because the variables must still hold these values when
// from_environment reads them. The stream address, given no value, falls back to its default.
TEST(Endpoints, EnvironmentOverridesOnlyWhenSet) {
  test::ScopedEnv fapi("VELMORA_FAPI_URL", "http://127.0.0.1:1234");
  test::ScopedEnv broker("VELMORA_BROKER_ID", "");
  test::ScopedEnv stream("VELMORA_FSTREAM_URL", std::nullopt);
  const Endpoints e = Endpoints::from_environment();
  EXPECT_EQ(e.fapi_url, "http://127.0.0.1:1234");
  EXPECT_EQ(e.fstream_url, "wss://fstream.binance.com");
  EXPECT_EQ(e.broker_id, "");
  EXPECT_EQ(e.ca_bundle, "");
}

}  // namespace
}  // namespace orvane::exchange
