// TLS towards the exchange: the peer's certificate must chain to the CA
// bundle and name the host we meant to reach.

#include <gtest/gtest.h>

#include "exchange/blocking_client.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/fake_exchange/self_signed.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::exchange {
namespace {

TEST(Tls, OnlyATrustedPeerWithTheRightNameIsAccepted) {
  const fake::TlsIdentity local = fake::make_self_signed("localhost", {"localhost"}, {"127.0.0.1"});
  // Carries the same names as local, so when it is the trusted one the host name matches and only
  // the missing chain of trust can cause the refusal.
  const fake::TlsIdentity stranger = fake::make_self_signed("localhost", {"localhost"}, {"127.0.0.1"});
  // Served and trusted at once below, so its chain is good and only the name is wrong.
  const fake::TlsIdentity elsewhere = fake::make_self_signed("other.example", {"other.example"}, {});
  struct Case {
    const char* name;
    const fake::TlsIdentity* served;
    const fake::TlsIdentity* trusted;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted, by name", &local, &local, "localhost", true},
      {"trusted, by address", &local, &local, "127.0.0.1", true},
      {"certificate nobody vouches for", &local, &stranger, "localhost", false},
      {"trusted certificate for another host", &elsewhere, &elsewhere, "localhost", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    fake::FakeConfig config;
    config.tls = *c.served;
    fake::FakeExchange server(config);
    server.start();
    // Rewritten for each case, before the client that is given its path is built.
    test::write_text(dir / "ca.pem", c.trusted->cert_pem);

    ClientOptions o;
    // The port is known only once the server has started.
    o.base_url = std::string("https://") + c.host + ":" + std::to_string(server.port());
    o.ca_bundle = (dir / "ca.pem").string();
    BlockingClient client(o);
    if (c.accepted) {
      EXPECT_NO_THROW(client.ping()) << c.name;
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
    } else {
      try {
        client.ping();
        ADD_FAILURE() << c.name << ": connected";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NetworkError) << c.name;
        // An unrelated network failure would have the same type and kind, so the text has to show
        // that it was the certificate check.
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << c.name << ": " << e.what();
      }
      // The handshake must fail before any HTTP is sent, so no request may reach the server.
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::exchange
