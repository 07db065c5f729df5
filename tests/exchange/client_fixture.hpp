#pragma once
// A started fake exchange and clients pointed at it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "exchange/blocking_client.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"

namespace orvane::exchange::test {

// What an exchange error showed, everything a caller (or a log line) sees.
struct Caught {
  ErrorKind kind;
  std::string what;
  std::string repr;
  std::string exchange_message;
  std::optional<int> code;
  int http_status;
};

inline std::optional<Caught> caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return Caught{e.kind(), e.what(), e.repr(), e.exchange_message(), e.code(), e.http_status()};
  }
  return std::nullopt;
}

class FakeExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.start(); }

  ClientOptions options() const {
    ClientOptions o;
    o.api_key = fake.config().api_key;
    o.secret = fake.config().api_secret;
    o.base_url = fake.base_url();
    o.broker_id = "BROKER1";
    // Pacing has a test of its own; here it would only slow the suite.
    o.rate_limit_per_second = 1000.0;
    o.rate_limit_burst = 1000.0;
    return o;
  }

  // The requests of one method and path, in order.
  std::vector<fake::LoggedRequest> logged(const std::string& method, const std::string& path) const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : fake.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  fake::FakeExchange fake;
};

}  // namespace orvane::exchange::test
