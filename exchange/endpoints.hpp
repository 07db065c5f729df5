#pragma once
// Where the program's network peers are, and how a URL is read.
//
// Every address has a built-in default that the environment can override
// (tests point them at loopback). Plain http:// and ws:// are accepted only
// for loopback hosts: anything that leaves the machine goes over verified TLS.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::exchange {

struct Endpoints {
  std::string fapi_url;      // VELMORA_FAPI_URL: REST base of every client
  std::string fstream_url;   // VELMORA_FSTREAM_URL: market-data websocket root
  std::string broker_id;     // VELMORA_BROKER_ID: broker identifier of every client
  std::string news_url;      // VELMORA_NEWS_URL: RSS feed of news headlines
  std::string ip_url;        // VELMORA_IP_URL: public-IP echo service
  std::string ca_bundle;     // VELMORA_CA_BUNDLE: CA certificates; empty = system store

  // Built-in defaults, each overridden by its variable when that is set and
  // not empty. Read once, at a process's start, before threads run.
  static Endpoints from_environment();
  static Endpoints defaults();
};

inline constexpr std::string_view kDefaultFapiUrl = "https://fapi.binance.com";
inline constexpr std::string_view kDefaultFstreamUrl = "wss://fstream.binance.com";
inline constexpr std::string_view kTestnetFapiUrl = "https://testnet.binancefuture.com";
inline constexpr std::string_view kTestnetFstreamUrl = "wss://stream.binancefuture.com";

class UrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Url {
  std::string scheme;  // "https", "http", "wss", "ws"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // host, or host:port when the port is not the scheme's default
  std::string host_header() const;
};

// Parses an absolute http(s)/ws(s) URL. Throws UrlError for anything else,
// and for plain http/ws towards a host that is not loopback.
Url parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace orvane::exchange
