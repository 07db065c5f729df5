#pragma once
// TLS for every connection that leaves the machine: the peer's certificate
// chain is verified against the CA bundle setting (or the system store) and
// its name against the host we meant to reach; SNI names that host.

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

namespace orvane::exchange {

// A client context with peer verification on. `ca_bundle` is a PEM file;
// empty means the system's default store. Throws when the bundle cannot be
// loaded.
boost::asio::ssl::context make_client_tls_context(const std::string& ca_bundle);

// Per connection, before the handshake: SNI and host-name verification.
template <class SslStream>
void prepare_tls_client(SslStream& stream, const std::string& host) {
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()),
        "cannot set TLS server name");
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

}  // namespace orvane::exchange
