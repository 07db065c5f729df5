#pragma once
// HTTP/1.1 to one base URL: TLS with peer and host-name verification (plain
// http only for loopback), keep-alive connections reused between requests,
// and a deadline per request on the injected clock that covers everything
// the request does, the host's name lookup included.
//
// Runs on one event loop: every call of one transport comes from coroutines
// on the executor it was made with; no lock is taken. The transport must
// outlive its requests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exchange/endpoints.hpp"
#include "platform/clock.hpp"

namespace orvane::exchange {

class Resolver;

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", "PUT"
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // What error texts may name of this request ("GET /fapi/v1/order"): never
  // the query, which may be signed.
  std::string label;
  std::int64_t timeout_ms = 0;  // for the time-out's message
  // Largest body read; a longer answer fails the request. 0: the default
  // (64 MiB, the full exchange info is a few megabytes).
  std::uint64_t body_limit = 0;
  // A connection of its own, opened for this request and closed after it
  // ("Connection: close"): a probe that measures the connection set-up.
  bool fresh_connection = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
  std::string retry_after;  // the Retry-After header, empty when absent
  std::string location;     // the Location header, empty when absent
};

class HttpTransport {
 public:
  // Throws when the CA bundle cannot be loaded. `resolver`: where host
  // names are looked up; null = Resolver::system().
  HttpTransport(boost::asio::any_io_executor executor, Clock& clock, Url base, const std::string& ca_bundle,
                std::shared_ptr<Resolver> resolver = nullptr);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request on an idle connection or a new one and reads the
  // whole answer, all before `deadline` (steady time of the clock). Throws
  // RequestTimeout when the deadline passes first (also while the host name
  // is still being looked up) and NetworkError when the lookup, the
  // connection, the TLS handshake or the transfer fails. A reused
  // connection that turns out to have been closed by the peer before it
  // answered anything is replaced once. Cancellation of the calling
  // coroutine aborts the request and passes through as operation_aborted.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request, Clock::time_point deadline);

  // Closes every connection; requests in flight fail. Later requests open
  // new connections.
  void close();

  const Url& base() const;
  std::size_t connections_opened() const;
  std::size_t idle_connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::exchange
