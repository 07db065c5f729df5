#pragma once
// Time as the program sees it, injectable so that logic which waits or
// measures time runs in virtual time under test.
//
//  - wall(): seconds since the Unix epoch, for stamps, stored times and
//    anything compared with exchange times;
//  - steady(): a monotonic clock for intervals and time-outs, unaffected by
//    steps of the wall clock;
//  - sleep(d): awaits d on the calling coroutine's executor; cancellable.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane {

namespace net = boost::asio;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual double wall() const = 0;
  virtual time_point steady() const = 0;
  virtual net::awaitable<void> sleep(duration d) = 0;

  net::awaitable<void> sleep_seconds(double seconds);
  // steady() in seconds from an arbitrary origin.
  double steady_seconds() const;
};

// The operating system's clocks and a real timer.
Clock& system_clock();

std::chrono::steady_clock::duration seconds_to_duration(double seconds);

// Time moves only when a test moves it. Sleepers wake in deadline order (in
// order of arrival for equal deadlines). One thread only, like the event
// loop it serves.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double wall_start = 1750000000.0);

  double wall() const override;
  time_point steady() const override { return now_; }
  net::awaitable<void> sleep(duration d) override;

  // Steps the wall clock alone (as a user or NTP would); steady time and
  // sleepers are untouched.
  void step_wall(double seconds) { wall_offset_ += seconds; }

  std::size_t sleepers() const { return waiters_.size(); }
  std::optional<time_point> next_deadline() const;

  // Moves time to the earliest deadline and wakes every sleeper due then.
  // Returns false, and leaves time alone, when nobody sleeps.
  bool wake_next();
  // Moves time forward by `d`, waking due sleepers in order; `ioc` runs the
  // woken coroutines between two wake-ups so they may sleep again.
  void advance(net::io_context& ioc, duration d);

 private:
  struct Waiter {
    net::steady_timer* timer;
    bool fired = false;
  };
  time_point now_;
  double wall_start_;
  double wall_offset_ = 0.0;
  std::multimap<time_point, Waiter*> waiters_;
};

// Drives `ioc` in virtual time until `done()` holds or `limit` of virtual
// time has passed. Ready handlers run first; when none is ready, real I/O
// (loopback sockets) gets `grace` of real time to complete, and only then
// does the clock jump to the next sleeper. Returns done().
bool run_virtual(net::io_context& ioc, VirtualClock& clock, const std::function<bool()>& done,
                 Clock::duration limit, std::chrono::milliseconds grace = std::chrono::milliseconds(2));

}  // namespace orvane
