/*
 * Checks when coroutines waiting on a clock wake up, for a virtual clock moved by hand and for the
 * system clock. Each case spawns coroutines on an io_context, and they count as sleepers only once
 * the loop has run them as far as their sleep. Virtual time then moves through run_virtual or
 * advance, so seconds or an hour of clock time need no real waiting.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepersWakeInDeadlineOrderAndTimeJumps) {
  net::io_context ioc;
  VirtualClock clock(1000.0);
  std::vector<std::string> log;
  auto sleeper = [&](std::string name, Clock::duration d, int times) -> net::awaitable<void> {
    for (int i = 0; i < times; ++i) {
      co_await clock.sleep(d);
      log.push_back(name + "@" + std::to_string(static_cast<int>(clock.wall())));
    }
  };
  net::co_spawn(ioc, sleeper("a", 3s, 3), net::detached);
  net::co_spawn(ioc, sleeper("b", 5s, 2), net::detached);
  // Five entries are three wakes of a (3, 6, 9 s) plus two of b (5, 10 s). The 1h limit is far
  // beyond the last wake at 10 s.
  const bool finished = run_virtual(ioc, clock, [&] { return log.size() == 5; }, 1h, 0ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(log, (std::vector<std::string>{"a@1003", "b@1005", "a@1006", "a@1009", "b@1010"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, CancelledSleeperLeavesAndPropagates) {
  net::io_context ioc;
  VirtualClock clock;
  net::cancellation_signal cancel;
  std::string outcome;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> { co_await clock.sleep(10s); },
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                  outcome = e ? "cancelled" : "woke";
                }));
  // The first poll takes the coroutine to its sleep; the second, after the signal, runs the
  // completion handler that fills outcome.
  ioc.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  cancel.emit(net::cancellation_type::terminal);
  ioc.poll();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, AdvanceAndWallStep) {
  net::io_context ioc;
  VirtualClock clock(500.0);
  int woke = 0;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await clock.sleep(2s);
    ++woke;
    co_await clock.sleep(2s);
    ++woke;
  }, net::detached);
  // The first sleep ends at 2 s and the second counts from there, not from 3 s. It is due at 4 s,
  // which the later advance by 1 s just reaches.
  clock.advance(ioc, 3s);
  EXPECT_EQ(woke, 1);
  const auto steady_before = clock.steady();
  clock.step_wall(-100.0);
  // 500 + 3 - 100 = 403: only the wall time steps back, and the pending sleep keeps its deadline.
  EXPECT_EQ(clock.wall(), 403.0);
  EXPECT_EQ(clock.steady(), steady_before);
  clock.advance(ioc, 1s);
  EXPECT_EQ(woke, 2);
}

TEST(VirtualClock, DestroyedLoopForgetsSleepers) {
  // Declared outside the block so that it outlives the io_context, whose destruction destroys the
  // suspended coroutine and must take its sleeper off the clock.
  VirtualClock clock;
  {
    net::io_context ioc;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> { co_await clock.sleep(1s); }, net::detached);
    ioc.poll();
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.wake_next());
}

TEST(SystemClock, SleepsForReal) {
  net::io_context ioc;
  const auto start = std::chrono::steady_clock::now();
  net::co_spawn(ioc, system_clock().sleep(5ms), net::detached);
  ioc.run();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_GT(system_clock().wall(), 1.7e9);
}

}  // namespace
}  // namespace orvane
