/*
 * Builds a client TLS context that refuses versions before TLS 1.2 and requires a verified peer
 * certificate.
 */
#include "exchange/tls.hpp"

namespace orvane::exchange {

boost::asio::ssl::context make_client_tls_context(const std::string& ca_bundle) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  // A given bundle is loaded instead of the system store, not in addition to it.
  if (ca_bundle.empty())
    ctx.set_default_verify_paths();
  else
    ctx.load_verify_file(ca_bundle);
  return ctx;
}

}  // namespace orvane::exchange
