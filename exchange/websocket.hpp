#pragma once
// A websocket client for the exchange's market-data streams (Boost.Beast,
// C++20 coroutines).
//
//  - wss:// goes over TLS with peer and host-name verification and SNI (the
//    context from `make_client_tls_context`); plain ws:// only to loopback
//    hosts (`parse_url` refuses anything else).
//  - Keepalive on the injected clock: a ping every `ping_interval` while no
//    ping is outstanding; a ping left unanswered for `ping_timeout` fails the
//    connection ("keepalive ping timeout").
//  - `receive` awaits the next message with a deadline, so a connection that
//    stays open but delivers nothing is noticed (ReceiveTimeout).
//  - Messages up to `max_message_bytes` (4 MiB by default).
//
// One connection per object; make a new object to reconnect. Runs on one
// event loop thread; not thread-safe. Beast and OpenSSL stay inside
// websocket.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvane::exchange {

namespace net = boost::asio;

class Resolver;

struct WebSocketOptions {
  Clock::duration ping_interval = std::chrono::seconds(20);
  Clock::duration ping_timeout = std::chrono::seconds(60);
  Clock::duration open_timeout = std::chrono::seconds(30);   // name lookup + TCP connect + TLS + upgrade
  Clock::duration close_timeout = std::chrono::seconds(10);  // close handshake
  std::size_t max_message_bytes = std::size_t{4} << 20;
  // Where host names are looked up; null = Resolver::system().
  std::shared_ptr<Resolver> resolver;
};

// Nothing arrived within the deadline given to `receive`. The connection is
// unusable afterwards (the pending read was abandoned); close it.
class ReceiveTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebSocket {
 public:
  // `tls` is needed for wss:// only and must outlive the object.
  WebSocket(net::any_io_executor executor, Clock& clock, net::ssl::context* tls, WebSocketOptions options = {});
  // Drops the connection at once, without a close handshake.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Resolves, connects, runs the TLS and websocket handshakes, all within
  // `open_timeout` ("websocket open timed out"). Throws UrlError for a
  // refused address and std::exception on any failure.
  net::awaitable<void> connect(std::string_view url);

  // The next message (text or binary), valid until the next call. Throws
  // ReceiveTimeout when nothing arrives within `within`, and std::exception
  // when the connection fails or the peer closes it.
  net::awaitable<std::string_view> receive(Clock::duration within);

  // A normal close: the close handshake where the connection is still
  // healthy (bounded by `close_timeout`), then the socket is shut. Never
  // throws, except to let a cancellation through.
  net::awaitable<void> close();

  bool is_open() const;
  // Keepalive pings sent on this connection.
  std::size_t pings_sent() const;

  class Session;

 private:
  net::any_io_executor executor_;
  Clock& clock_;
  net::ssl::context* tls_;
  WebSocketOptions options_;
  std::shared_ptr<Session> session_;
};

}  // namespace orvane::exchange
