#pragma once
// Inside of the websocket client: one connection's stream and state.
// Included by websocket.cpp (plain ws://) and websocket_tls.cpp (wss://)
// only, so that each stream type's Beast operations are compiled in one
// translation unit, and the two compile side by side.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/resolver.hpp"
#include "exchange/websocket.hpp"

namespace orvane::exchange {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Runs `op` unless `deadline` passes first (then throws "websocket open
// timed out"). Defined in websocket.cpp.
net::awaitable<void> within_deadline(net::awaitable<void> op, Clock& clock, Clock::time_point deadline);

// What a connection holds beyond its stream: the read buffer, the keepalive
// state and why the connection failed, when it failed on our side.
class WebSocket::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Clock& clock, const WebSocketOptions& options)
      : clock_(clock), options_(options), lookup_(options.resolver) {}
  virtual ~Session() = default;

  // Resolve, TCP connect, TLS (wss) and the websocket upgrade.
  virtual net::awaitable<void> handshake(const Url& url, Clock::time_point deadline) = 0;
  virtual net::awaitable<std::size_t> read() = 0;
  virtual net::awaitable<void> ping() = 0;
  virtual net::awaitable<void> close_handshake() = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void shut() = 0;

  void start_keepalive(const net::any_io_executor& ex);
  // Ends the keepalive and the deadline watcher.
  void stop_tasks();
  // The pending read must complete by `deadline`, else the watcher ends the
  // connection (`timed_out_`).
  void arm_deadline(const net::any_io_executor& ex, Clock::time_point deadline);
  // Ends the connection from our side, remembering why.
  void fail(std::string reason);
  void on_pong() { ping_outstanding_ = false; }

  Clock& clock_;
  WebSocketOptions options_;
  // Ended by shut(), so a lookup that does not answer holds nothing of ours.
  HostLookup lookup_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool healthy_ = false;  // the stream can still carry a close handshake
  std::string failure_;   // set when our own keepalive ended the connection
  bool receiving_ = false;
  bool timed_out_ = false;  // the deadline watcher ended the connection
  std::size_t pings_ = 0;

 private:
  static net::awaitable<void> keepalive(std::shared_ptr<Session> self);
  static net::awaitable<void> watch_deadline(std::shared_ptr<Session> self, unsigned generation);

  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_at_{};
  bool keepalive_running_ = false;
  net::cancellation_signal keepalive_cancel_;

  // One watcher sleeps until the earliest deadline that matters and looks
  // again when it wakes, so a message costs no timer of its own. A deadline
  // earlier than the watcher's wake-up starts a new watcher (`generation`).
  Clock::time_point deadline_{};
  Clock::time_point watcher_wake_{};
  bool watcher_running_ = false;
  unsigned watcher_generation_ = 0;
  std::unique_ptr<net::cancellation_signal> watcher_cancel_;
  // Signals of replaced watchers: each must outlive its watcher's end.
  std::vector<std::unique_ptr<net::cancellation_signal>> retired_signals_;
};

// One stream type's connection. `WsStream` is websocket::stream over a raw
// TCP socket, or over an SSL stream of one.
template <class WsStream>
class SessionImpl final : public WebSocket::Session {
 public:
  static constexpr bool kTls = !std::is_same_v<WsStream, websocket::stream<tcp::socket>>;

  template <class... Args>
  SessionImpl(Clock& clock, const WebSocketOptions& options, Args&&... args)
      : Session(clock, options), ws_(std::forward<Args>(args)...) {}

  net::awaitable<void> handshake(const Url& url, Clock::time_point deadline) override {
    Addresses addresses;
    co_await within_deadline(resolve(url, addresses), clock_, deadline);
    co_await within_deadline(connect(addresses), clock_, deadline);
    socket().set_option(tcp::no_delay(true));
    if constexpr (kTls) co_await within_deadline(tls_handshake(url.host), clock_, deadline);
    // Time limits come from our own clock, not Beast's timers.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "orvane");
    }));
    ws_.read_message_max(options_.max_message_bytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    co_await within_deadline(upgrade(url), clock_, deadline);
  }

  net::awaitable<std::size_t> read() override { co_return co_await ws_.async_read(buffer_, net::use_awaitable); }

  net::awaitable<void> ping() override { co_await ws_.async_ping({}, net::use_awaitable); }

  net::awaitable<void> close_handshake() override {
    co_await ws_.async_close(websocket::close_code::normal, net::use_awaitable);
  }

  void shut() override {
    lookup_.cancel();
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  net::awaitable<void> resolve(const Url& url, Addresses& out) {
    auto found = co_await lookup_.resolve(url.host, url.port);
    out = std::move(found);
  }

  net::awaitable<void> connect(const Addresses& addresses) {
    co_await net::async_connect(socket(), addresses, net::use_awaitable);
  }

  net::awaitable<void> tls_handshake(const std::string& host);  // wss only; websocket_tls.cpp

  net::awaitable<void> upgrade(const Url& url) {
    co_await ws_.async_handshake(url.host_header(), url.target, net::use_awaitable);
  }

  WsStream ws_;
};

std::shared_ptr<WebSocket::Session> make_plain_session(const net::any_io_executor& ex, Clock& clock,
                                                       const WebSocketOptions& options);
std::shared_ptr<WebSocket::Session> make_tls_session(const net::any_io_executor& ex, Clock& clock,
                                                     const WebSocketOptions& options, net::ssl::context& tls);

}  // namespace orvane::exchange
