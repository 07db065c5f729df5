// The wss:// connection: websocket over TLS over TCP. Kept apart from the
// plain one so the two sets of Beast operations compile in parallel.

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "exchange/tls.hpp"
#include "exchange/websocket_session.hpp"

namespace orvane::exchange {

using TlsWs = websocket::stream<net::ssl::stream<tcp::socket>>;

template <>
net::awaitable<void> SessionImpl<TlsWs>::tls_handshake(const std::string& host) {
  // Peer chain and host name verified, SNI set: nothing leaves the machine
  // unverified.
  prepare_tls_client(ws_.next_layer(), host);
  co_await ws_.next_layer().async_handshake(net::ssl::stream_base::client, net::use_awaitable);
}

std::shared_ptr<WebSocket::Session> make_tls_session(const net::any_io_executor& ex, Clock& clock,
                                                     const WebSocketOptions& options, net::ssl::context& tls) {
  return std::make_shared<SessionImpl<TlsWs>>(clock, options, ex, tls);
}

}  // namespace orvane::exchange
