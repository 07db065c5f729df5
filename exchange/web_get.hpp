#pragma once
// One plain GET of any address, blocking, for the control panel's polling
// (latency probe, reference prices, symbol list, news feed, public-IP echo).
// Same transport rules as the exchange client: verified TLS with SNI, plain
// http only for loopback, one deadline for the whole request (name lookup
// and redirects included), and a cap on the body so no peer can make the
// window hold an answer of any size.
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

class Resolver;

struct WebResponse {
  int status = 0;
  std::string body;
};

// Redirects a request to a web service (the news feed, the IP echo)
// follows, as a browser would follow a few.
inline constexpr int kWebRedirects = 5;

struct WebGetOptions {
  std::chrono::milliseconds timeout{5000};
  // Sent after the getter's own (a name given here replaces its value:
  // "Accept" is "application/json" unless set).
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t max_body = 8u * 1024 * 1024;
  // Redirects followed (301, 302, 303, 307 and 308 with a Location), each
  // address under the same rules, and an https address never sends the
  // request on to plain http unless it is itself on loopback. 0: a redirect
  // is the answer.
  int max_redirects = 0;
  // A connection of its own for this request, closed after the answer (the
  // latency probe measures the connection set-up too).
  bool fresh_connection = false;
};

// A redirect's Location read against the address that answered with it:
// absolute, scheme-relative ("//host/path"), absolute path, query only, or
// a path relative to the answering one; the fragment is dropped. A relative
// one keeps the scheme, host and port of `base`. The result is still to be
// checked as any address is.
std::string resolve_location(const Url& base, std::string_view location);

class WebGetter {
 public:
  // `ca_bundle`: the CA certificates for TLS peers; empty = the system store.
  // `resolver`: where host names are looked up; null = Resolver::system().
  explicit WebGetter(std::string ca_bundle = {}, Clock& clock = system_clock(),
                     std::shared_ptr<Resolver> resolver = nullptr);
  ~WebGetter();
  WebGetter(const WebGetter&) = delete;
  WebGetter& operator=(const WebGetter&) = delete;

  // Any status is an answer; throws exchange::RequestTimeout past the
  // deadline, NetworkError for a failed lookup, connection, transfer, a body
  // over the cap, a redirect loop or more redirects than allowed, and
  // UrlError for an address (also a redirect's) that is not absolute
  // http(s), is plain http off loopback, or would take an https request to
  // plain http. Error texts name the host and path, never the query.
  WebResponse get(std::string_view url, const WebGetOptions& options = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::exchange
