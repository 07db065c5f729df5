#pragma once
// Time as the program sees it, injectable so that logic which waits or
// measures time runs in virtual time under test.
//
//  - wall(): seconds since the Unix epoch, for stamps, stored times and
//    anything compared with exchange times;
//  - steady(): a monotonic clock for intervals and time-outs, unaffected by
//    steps of the wall clock;
//  - sleep(d): awaits d on the calling coroutine's executor; cancellable.

#include <atomic>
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

  // A request on the network is under way (between io_begin and io_end).
  // Real clocks ignore it; a virtual clock can hold its time meanwhile, so a
  // test never jumps past a deadline while the real answer is on its way.
  virtual void io_begin() {}
  virtual void io_end() {}
  class IoScope {
   public:
    explicit IoScope(Clock& clock) : clock_(clock) { clock_.io_begin(); }
    ~IoScope() { clock_.io_end(); }
    IoScope(const IoScope&) = delete;
    IoScope& operator=(const IoScope&) = delete;

   private:
    Clock& clock_;
  };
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
  void step_wall(double seconds) {
    wall_offset_ += seconds;
    publish();
  }

  // wall(), safe to read from another thread (a fake server on its own
  // thread keeping the same time as the code under test).
  double shared_wall() const { return shared_wall_.load(std::memory_order_acquire); }

  std::size_t sleepers() const { return waiters_.size(); }

  // With holding on, run_virtual does not move time while a request is
  // under way (see Clock::io_begin). Off by default: tests of time-outs
  // want the deadline to pass while the answer is held back.
  void hold_during_io(bool on) { hold_during_io_ = on; }
  void io_begin() override { ++io_in_flight_; }
  void io_end() override { --io_in_flight_; }
  bool holding() const { return hold_during_io_ && io_in_flight_ > 0; }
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
  void publish() { shared_wall_.store(wall(), std::memory_order_release); }

  time_point now_;
  double wall_start_;
  double wall_offset_ = 0.0;
  std::atomic<double> shared_wall_;
  bool hold_during_io_ = false;
  int io_in_flight_ = 0;
  std::multimap<time_point, Waiter*> waiters_;
};

// Drives `ioc` in virtual time until `done()` holds or `limit` of virtual
// time has passed. Ready handlers run first; when none is ready, real I/O
// (loopback sockets) gets `grace` of real time to complete, and only then
// does the clock jump to the next sleeper. Returns done().
bool run_virtual(net::io_context& ioc, VirtualClock& clock, const std::function<bool()>& done,
                 Clock::duration limit, std::chrono::milliseconds grace = std::chrono::milliseconds(2));

}  // namespace orvane
