#pragma once
// One plain GET of any address, blocking, for the control panel's polling
// (latency probe, reference prices, symbol list, news feed, public-IP echo).
// Same transport rules as the exchange client: verified TLS with SNI, plain
// http only for loopback, one deadline for the whole request, and a cap on
// the body so no peer can make the window hold an answer of any size.
//
// A WebGetter holds one transport per base address it has met, so a loop
// that asks the same host again reuses its kept-alive connection. Use one
// getter from one thread at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/endpoints.hpp"  // UrlError
#include "platform/clock.hpp"

namespace orvane::exchange {

struct WebResponse {
  int status = 0;
  std::string body;
};

struct WebGetOptions {
  std::chrono::milliseconds timeout{5000};
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t max_body = 8u * 1024 * 1024;
};

class WebGetter {
 public:
  // `ca_bundle`: the CA certificates for TLS peers; empty = the system store.
  explicit WebGetter(std::string ca_bundle = {}, Clock& clock = system_clock());
  ~WebGetter();
  WebGetter(const WebGetter&) = delete;
  WebGetter& operator=(const WebGetter&) = delete;

  // Any status is an answer; throws exchange::RequestTimeout past the
  // deadline, NetworkError for a failed connection, transfer or a body over
  // the cap, and UrlError for an address that is not absolute http(s) or is
  // plain http off loopback. Error texts name the host and path, never the
  // query.
  WebResponse get(std::string_view url, const WebGetOptions& options = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::exchange
