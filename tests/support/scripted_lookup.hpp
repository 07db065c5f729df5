#pragma once
// A name lookup that a test controls, behind a Resolver: every name is
// 127.0.0.1, or the lookup stalls like getaddrinfo behind a DNS server that
// drops packets, until the test releases it, or it fails.
//
// A stalled lookup gives up by itself after 10 s of real time, so that a
// request that waits for it shows up as a failed expectation (`returned()`
// is no longer 0 by then) instead of a hung test.

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/resolver.hpp"

namespace orvane::test {

class ScriptedLookup {
 public:
  enum class Mode { answer, stall, fail };

  explicit ScriptedLookup(Mode mode) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    resolver_ = std::make_shared<exchange::Resolver>([s = state_](const std::string&, const std::string& port) {
      std::unique_lock lock(s->m);
      ++s->calls;
      s->cv.notify_all();
      s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s->mode != Mode::stall; });
      ++s->returned;
      if (s->mode != Mode::answer) throw boost::system::system_error(boost::asio::error::host_not_found);
      const auto loopback = boost::asio::ip::make_address("127.0.0.1");
      return exchange::Addresses{{loopback, static_cast<unsigned short>(std::stoi(port))}};
    });
  }
  // A stalled lookup still running on its thread ends now.
  ~ScriptedLookup() { set(Mode::fail); }
  ScriptedLookup(const ScriptedLookup&) = delete;
  ScriptedLookup& operator=(const ScriptedLookup&) = delete;

  std::shared_ptr<exchange::Resolver> resolver() const { return resolver_; }

  // Stalled lookups, and later ones, answer (or fail) from now on.
  void set(Mode mode) {
    std::lock_guard lock(state_->m);
    state_->mode = mode;
    state_->cv.notify_all();
  }
  // Lookups begun so far.
  int calls() const {
    std::lock_guard lock(state_->m);
    return state_->calls;
  }
  // Lookups that have returned (answered, failed or given up).
  int returned() const {
    std::lock_guard lock(state_->m);
    return state_->returned;
  }
  // Waits (in real time, 10 s at most) until `n` lookups have begun on
  // their threads.
  bool wait_for_calls(int n) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->calls >= n; });
  }

 private:
  // Shared with the lookup threads, which may outlive this object.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    Mode mode = Mode::answer;
    int calls = 0;
    int returned = 0;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<exchange::Resolver> resolver_;
};

}  // namespace orvane::test
