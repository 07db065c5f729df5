#pragma once
// Two small pieces of the collector's cooperative life on one event loop:
// a one-shot event that coroutines can wait on, and the handle of a spawned
// task that can be cancelled and awaited to its end.
//
// Both are used from the event loop's own thread only; no lock.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane {

namespace net = boost::asio;

// Not set, then set for good; `wait` returns at once when set.
class OneShotEvent {
 public:
  explicit OneShotEvent(net::any_io_executor executor);
  void set();
  bool is_set() const { return set_; }
  net::awaitable<void> wait();

 private:
  bool set_ = false;
  net::steady_timer timer_;  // never expires; cancelled to wake the waiters
};

// A coroutine spawned on an executor, with a cancellation signal of its own.
// Copies share the task.
class TaskHandle {
 public:
  static TaskHandle spawn(net::any_io_executor executor, net::awaitable<void> task);

  // Requests terminal cancellation; the task ends at its next wait.
  void cancel();
  // Returns once the task has ended, however it ended.
  net::awaitable<void> wait() const;
  bool done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane
