#pragma once
// Throwaway certificates for TLS tests, made at test time.

#include <string>
#include <vector>

#include "tests/fake_exchange/fake_exchange.hpp"

namespace orvane::fake {

// A self-signed certificate (EC P-256, valid from an hour ago for a day)
// naming `common_name`, with the DNS names and IP addresses given as
// subject alternative names, and its private key.
TlsIdentity make_self_signed(const std::string& common_name, const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses);

}  // namespace orvane::fake
