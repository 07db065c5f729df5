#pragma once
// Name lookups that a request can walk away from.
//
// getaddrinfo blocks and cannot be interrupted: behind a DNS server that
// drops packets (an offline laptop, a broken resolv.conf) it returns only
// when the system resolver's own time-outs run out, many seconds later. A
// request's deadline must cover the lookup all the same, so every lookup
// runs on a thread of its own and whoever awaits it can leave at once: its
// cancellation, or `HostLookup::cancel`, completes the wait with
// operation_aborted without waiting for the thread. The thread finishes on
// its own, holds nothing of its callers (no event loop, no handler once
// they left) and its answer is dropped.
//
// While a lookup of a host runs, later lookups of the same host and port
// join it instead of starting another, so a resolver that never answers
// costs one thread per host, not one per request (the latency probe asks
// every 3 s).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvane::exchange {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// The blocking step: the addresses of `host` for `port`; a failure throws
// boost::system::system_error with its reason (anything else reads as
// host_not_found). Runs on a lookup thread.
using AddressLookup = std::function<Addresses(const std::string& host, const std::string& port)>;

class Resolver {
 public:
  // `lookup`: the blocking step; empty = the system's (getaddrinfo).
  explicit Resolver(AddressLookup lookup = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process's resolver over getaddrinfo, shared by every transport that
  // is given none of its own.
  static std::shared_ptr<Resolver> system();

  struct Job;

 private:
  friend class HostLookup;
  // The running lookup of host:port, or a new one with its thread started.
  std::shared_ptr<Job> join(const std::string& host, const std::string& port);

  AddressLookup lookup_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Job>> running_;
};

// One caller's lookups, one at a time, like an I/O object of the event loop
// that awaits it. Destroying it, or `cancel`, ends a pending wait.
class HostLookup {
 public:
  // `resolver`: null = Resolver::system().
  explicit HostLookup(std::shared_ptr<Resolver> resolver);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The addresses of `host`: an IP literal at once, a name from the
  // resolver's lookup thread. Throws the lookup's error, or operation_aborted
  // when the awaiting coroutine is cancelled or `cancel` is called; either
  // way the caller is free at once.
  boost::asio::awaitable<Addresses> resolve(std::string host, std::uint16_t port);

  // Ends the pending wait, if any, with operation_aborted. Call from the
  // event loop that awaits it.
  void cancel();

  struct Waiter;

 private:
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Waiter> pending_;
};

}  // namespace orvane::exchange
