/*
 * Supplies real time from the operating system and virtual time that moves only when driven. A
 * virtual sleep parks a timer that does not expire by itself and files it in a map under its
 * deadline. Waking moves time to the earliest deadline, then cancels the timers due there, and the
 * sleeping coroutine takes that cancellation as a normal end. The two driving functions run ready
 * handlers before each wake-up, so a resumed coroutine can file its next sleep before time moves
 * again.
 */
#include "platform/clock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvane {

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

net::awaitable<void> Clock::sleep_seconds(double seconds) { co_await sleep(seconds_to_duration(seconds)); }

double Clock::steady_seconds() const { return std::chrono::duration<double>(steady().time_since_epoch()).count(); }

namespace {

class SystemClock final : public Clock {
 public:
  double wall() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  time_point steady() const override { return std::chrono::steady_clock::now(); }
  net::awaitable<void> sleep(duration d) override {
    net::steady_timer timer(co_await net::this_coro::executor, d);
    co_await timer.async_wait(net::use_awaitable);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock(double wall_start) : now_(std::chrono::hours(1)), wall_start_(wall_start) { publish(); }

double VirtualClock::wall() const {
  // The starting hour is taken off again: with a start of 1000, an offset of 5 and 30 s elapsed,
  // this gives 1035.
  return wall_start_ + wall_offset_ + std::chrono::duration<double>(now_ - time_point(std::chrono::hours(1))).count();
}

net::awaitable<void> VirtualClock::sleep(duration d) {
  // Only a cancel ends this wait. A zero or negative d is filed as due now, yet still needs a
  // wake-up.
  net::steady_timer timer(co_await net::this_coro::executor, time_point::max());
  Waiter waiter{&timer};
  // The registration ends with this frame, however it ends (woken,
  // cancelled, or destroyed with its event loop).
  struct Registration {
    std::multimap<time_point, Waiter*>& map;
    std::multimap<time_point, Waiter*>::iterator it;
    Waiter& waiter;
    ~Registration() {
      // wake_next() erases the entry before it sets fired, so the iterator is then invalid and
      // must not be erased again.
      if (!waiter.fired) map.erase(it);
    }
  } registration{waiters_, waiters_.emplace(now_ + std::max(d, duration::zero()), &waiter), waiter};
  try {
    co_await timer.async_wait(net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Woken by the clock: the wait is over. Cancelled from outside: let the
    // cancellation on.
    if (waiter.fired && e.code() == net::error::operation_aborted) co_return;
    throw;
  }
}

std::optional<VirtualClock::time_point> VirtualClock::next_deadline() const {
  if (waiters_.empty()) return std::nullopt;
  return waiters_.begin()->first;
}

bool VirtualClock::wake_next() {
  if (waiters_.empty()) return false;
  const time_point due = waiters_.begin()->first;
  if (due > now_) now_ = due;
  publish();
  while (!waiters_.empty() && waiters_.begin()->first == due) {
    Waiter* w = waiters_.begin()->second;
    // Erased and marked before the cancel, which only queues the completion: the coroutine resumes
    // when the io_context next runs and must find fired set.
    waiters_.erase(waiters_.begin());
    w->fired = true;
    w->timer->cancel();
  }
  return true;
}

void VirtualClock::advance(net::io_context& ioc, duration d) {
  const time_point target = now_ + d;
  for (;;) {
    if (ioc.stopped()) ioc.restart();
    // Polling first lets coroutines file their sleeps. Advancing 10 s over a repeated 4 s sleep
    // wakes it at 4 and 8, then stops at 10 with the next one due at 12.
    ioc.poll();
    const auto next = next_deadline();
    if (!next || *next > target) break;
    wake_next();
  }
  now_ = target;
  publish();
  if (ioc.stopped()) ioc.restart();
  ioc.poll();
}

bool run_virtual(net::io_context& ioc, VirtualClock& clock, const std::function<bool()>& done, Clock::duration limit,
                 std::chrono::milliseconds grace) {
  const auto end = clock.steady() + limit;
  // Real I/O that never completes must not hang a test.
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > real_deadline) return false;
    if (ioc.stopped()) ioc.restart();
    // A handler that ran may have met the condition or filed an earlier deadline, so both are
    // looked at again before time moves.
    if (ioc.poll() > 0) continue;
    if (done()) break;
    if (grace.count() > 0) {
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one_for(grace) > 0) continue;
    }
    // A real answer is on its way: wait for it in real time.
    if (clock.holding()) {
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto next = clock.next_deadline();
    if (!next) {
      // Nothing sleeps and nothing is ready: only real I/O can still move,
      // and without any outstanding work nothing can.
      if (grace.count() == 0 || ioc.stopped()) return done();
      continue;
    }
    // A deadline exactly at the limit is still woken; a later one ends the run without moving the
    // clock.
    if (*next > end) return done();
    clock.wake_next();
  }
  return true;
}

}  // namespace orvane
