/*
 * Builds waiting on an event loop out of timers that never expire: a flag holds the state, and
 * cancelling the timer wakes the coroutines suspended on it. Waiters test the flag again after
 * each wake-up, so the timer's error code carries no meaning of its own.
 */
#include "market_data/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

OneShotEvent::OneShotEvent(net::any_io_executor executor)
    : timer_(std::move(executor), net::steady_timer::time_point::max()) {}

void OneShotEvent::set() {
  set_ = true;
  // Reaches only coroutines already suspended; a later wait() sees the flag and skips the timer.
  timer_.cancel();
}

net::awaitable<void> OneShotEvent::wait() {
  while (!set_) {
    // A wake-up (or a cancellation, which the next wait then raises) ends
    // the wait with operation_aborted; the flag decides.
    boost::system::error_code ec;
    co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

struct TaskHandle::State {
  explicit State(const net::any_io_executor& ex) : done_timer(ex, net::steady_timer::time_point::max()) {}
  net::cancellation_signal signal;
  bool done = false;
  net::steady_timer done_timer;
};

TaskHandle TaskHandle::spawn(net::any_io_executor executor, net::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  auto state = handle.state_;
  // The completion handler holds its own reference, so signal and timer outlive the last handle
  // while the task runs.
  net::co_spawn(executor, std::move(task),
                net::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                  // Whatever the task ended with (cancellation included) is
                  // its owner's to ignore.
                  state->done = true;
                  state->done_timer.cancel();
                }));
  return handle;
}

void TaskHandle::cancel() {
  if (state_ && !state_->done) state_->signal.emit(net::cancellation_type::terminal);
}

net::awaitable<void> TaskHandle::wait() const {
  // The local copy keeps State alive across the suspension even if this handle is destroyed or
  // reassigned meanwhile.
  const auto state = state_;
  while (state && !state->done) {
    boost::system::error_code ec;
    co_await state->done_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

// An empty handle counts as done.
bool TaskHandle::done() const { return !state_ || state_->done; }

}  // namespace orvane
