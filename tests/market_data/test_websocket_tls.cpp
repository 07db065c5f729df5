// wss:// against a TLS websocket peer on loopback with a certificate made
// for the test: the peer's chain and host name are verified.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "exchange/tls.hpp"
#include "exchange/websocket.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A self-signed certificate for `alt_names` ("DNS:localhost,IP:127.0.0.1"),
// written as PEM to `cert_path`, and the server context that presents it.
std::unique_ptr<ssl::context> make_server(const std::string& alt_names, const std::filesystem::path& cert_path) {
  // The key and certificate are owned here until the two frees at the end. The TLS context takes
  // its own references, so it stays usable after them.
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions such as
  // the alternative names below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, by the machine's real time and not the test's
  // virtual clock.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The common name matches none of the hosts used in the test, so a match can only come from the
  // alternative names.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvane test"), -1, -1,
                             0);
  // Issuer and subject are the same name, which lets the client use this very certificate as its
  // CA bundle.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt_names.c_str());
  // The certificate stores a copy of the extension, so the original is freed right after.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the names, dates, key and extension; a field
  // changed later would make it invalid.
  X509_sign(cert, key, EVP_sha256());

  // Only the certificate is written, not the key. The file is closed before returning, so it is
  // complete when the client context loads it.
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// The upgrade answer for a client's Sec-WebSocket-Key.
std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  // SHA-1 gives 20 bytes, which Base64 turns into 28 characters. EVP_EncodeBlock also writes a
  // terminating zero that it leaves out of its result, so 29 of the 64 bytes are used.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Accepts one TLS connection, answers the websocket upgrade by hand (a
// second Beast websocket over TLS would double this test's compile time),
// sends `message` as one text frame and keeps the connection until the
// client leaves.
net::awaitable<void> serve_once(tcp::acceptor& acceptor, ssl::context& ctx, std::string message) {
  // Failures land in `ec` instead of being thrown: when the client rejects the certificate, a
  // failed handshake is an expected end for this side.
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  co_await tls.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  std::string request;
  co_await net::async_read_until(tls, net::dynamic_buffer(request), "\r\n\r\n",
                                 net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  const std::string field = "Sec-WebSocket-Key: ";
  // The value starts right after the 19 characters of the field name, colon and blank, and runs to
  // the end of that line. The search is case-sensitive, so it relies on the client spelling the
  // header this way.
  const auto at = request.find(field) + field.size();
  const std::string key = request.substr(at, request.find("\r\n", at) - at);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
  reply += static_cast<char>(0x81);  // final text frame, unmasked
  // A single length byte holds sizes up to 125; higher values announce a longer length field, so
  // `message` must stay within that. For "hello" the frame starts with 0x81 0x05.
  reply += static_cast<char>(message.size());
  reply += message;
  // The upgrade answer and the frame leave in one write, so the client may read both together and
  // must keep the extra bytes for its first receive.
  co_await net::async_write(tls, net::buffer(reply), net::redirect_error(net::use_awaitable, ec));
  // What the client still sends is read and dropped, its close frame included; the loop ends when
  // reading fails.
  char sink[512];
  while (!ec) co_await tls.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
}

TEST(WebSocketTls, PeerAndHostNameAreVerified) {
  struct Case {
    const char* name;
    const char* cert_names;  // what the server's certificate is for
    const char* host;        // how the client names the server
    bool trust_test_cert;    // CA bundle = the test certificate, else the system store
    bool connects;
  };
  const Case cases[] = {
      {"name matches", "DNS:localhost", "localhost", true, true},
      {"address matches", "IP:127.0.0.1", "127.0.0.1", true, true},
      {"certificate for another host", "DNS:stream.example.com", "localhost", true, false},
      {"unknown issuer", "DNS:localhost", "localhost", false, false},
  };
  for (const auto& c : cases) {
    // Certificate, port, contexts and loop are made anew for each case, so trust from one case
    // cannot carry over to the next.
    test::TempDir dir;
    VirtualClock clock;
    net::io_context ioc;
    const auto server_ctx = make_server(c.cert_names, dir / "cert.pem");
    // Port 0 lets the system pick a free one, read back below. The acceptor listens from here on,
    // so the client may connect before serve_once has begun to accept.
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    net::co_spawn(ioc, serve_once(acceptor, *server_ctx, "hello"), net::detached);
    auto client_ctx = exchange::make_client_tls_context(c.trust_test_cert ? (dir / "cert.pem").string() : "");

    bool done = false;
    std::string got;
    std::string error;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      exchange::WebSocket ws(co_await net::this_coro::executor, clock, &client_ctx);
      // The host from the case goes into the address, and that is the name the certificate has to
      // match.
      co_await ws.connect("wss://" + std::string(c.host) + ":" + std::to_string(port) + "/public/stream");
      got = std::string(co_await ws.receive(5s));
      co_await ws.close();
    }, [&](std::exception_ptr e) {
      // Set on failure too, since half of the cases end with an exception and run_virtual waits
      // for this flag.
      done = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        error = x.what();
      }
    });
    ASSERT_TRUE(run_virtual(ioc, clock, [&] { return done; }, 1min, std::chrono::milliseconds(50))) << c.name;
    acceptor.close();
    if (c.connects) {
      EXPECT_EQ(got, "hello") << c.name;
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
      // OpenSSL's own wording for a rejected certificate. It separates the expected refusal from a
      // connection that failed for another reason.
      EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << c.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace orvane
