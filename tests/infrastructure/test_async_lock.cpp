/*
 * Runs the coroutine lock under a virtual clock, so that one-second holds take no real time and
 * the order of events is exact. Worker coroutines take the lock through a guard, append to a log
 * and sleep while holding it, and the lock is given up when the guard goes out of scope. The tests
 * read the log for the order of entry and then ask the lock whether it is still held or waited
 * for. Each loop is single-threaded, so the shared log needs no protection.
 */
#include "infrastructure/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Holders keep the lock across a wait; the order of entry follows arrival.
TEST(AsyncLock, SerialisesInArrivalOrder) {
  net::io_context ioc;
  VirtualClock clock;
  AsyncLock lock;
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> net::awaitable<void> {
    auto guard = co_await lock.acquire();
    log.push_back(name + "+");
    co_await clock.sleep(1s);
    log.push_back(name + "-");
  };
  for (const char* n : {"a", "b", "c"}) net::co_spawn(ioc, worker(n), net::detached);
  EXPECT_TRUE(run_virtual(ioc, clock, [&] { return log.size() == 6; }, 1min, 0ms));
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(lock.locked());
}

// Both workers get in before either sleep ends, hence "a+", "b+" first. State shared between the
// two locks would give "a+", "a-", "b+", "b-" instead.
TEST(AsyncLock, TwoLocksDoNotSerialiseEachOther) {
  net::io_context ioc;
  VirtualClock clock;
  AsyncLock first, second;
  std::vector<std::string> log;
  auto worker = [&](AsyncLock& lock, std::string name) -> net::awaitable<void> {
    auto guard = co_await lock.acquire();
    log.push_back(name + "+");
    co_await clock.sleep(1s);
    log.push_back(name + "-");
  };
  net::co_spawn(ioc, worker(first, "a"), net::detached);
  net::co_spawn(ioc, worker(second, "b"), net::detached);
  EXPECT_TRUE(run_virtual(ioc, clock, [&] { return log.size() == 4; }, 1min, 0ms));
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "a-", "b-"}));
}

// A cancelled holder releases; a cancelled waiter leaves the queue; the rest
// still get the lock.
TEST(AsyncLock, CancellationNeverLeavesItHeld) {
  struct Case {
    const char* name;
    int cancel_index;  // which task to cancel: 0 holds the lock, 1 waits
  };
  const Case cases[] = {{"cancelled holder", 0}, {"cancelled waiter", 1}};
  for (const auto& c : cases) {
    net::io_context ioc;
    VirtualClock clock;
    AsyncLock lock;
    std::vector<std::string> log;
    net::cancellation_signal signals[3];
    auto worker = [&](std::string name) -> net::awaitable<void> {
      auto guard = co_await lock.acquire();
      log.push_back(name);
      co_await clock.sleep(1s);
    };
    for (int i = 0; i < 3; ++i)
      net::co_spawn(ioc, worker(std::to_string(i)), net::bind_cancellation_slot(signals[i].slot(), net::detached));
    // Brings all three workers to their first wait: 0 has logged and sleeps with the lock, 1 and 2
    // are queued. Without it the signal would reach tasks that have not started.
    ioc.poll();
    signals[c.cancel_index].emit(net::cancellation_type::terminal);
    EXPECT_TRUE(run_virtual(ioc, clock, [&] { return !lock.locked() && clock.sleepers() == 0; }, 1min, 0ms)) << c.name;
    // Worker 0 logs before it sleeps, so its name stays even when it is cancelled; worker 1 is
    // cancelled before it gets in and never logs.
    const std::vector<std::string> expected =
        c.cancel_index == 0 ? std::vector<std::string>{"0", "1", "2"} : std::vector<std::string>{"0", "2"};
    EXPECT_EQ(log, expected) << c.name;
    EXPECT_EQ(lock.waiters(), 0u) << c.name;
  }
}

TEST(AsyncLock, DestroyedLoopPassesHandedOverLockOn) {
  // Declared outside the loop's block so that it outlives the suspended coroutine, whose
  // destruction must still pass the lock on.
  AsyncLock lock;
  {
    net::io_context ioc;
    ASSERT_TRUE(lock.try_lock());
    net::co_spawn(ioc, [&]() -> net::awaitable<void> { auto guard = co_await lock.acquire(); }, net::detached);
    ioc.poll();
    EXPECT_EQ(lock.waiters(), 1u);
    lock.unlock();  // handed to the waiter, which never runs again
  }
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.waiters(), 0u);
}

}  // namespace
}  // namespace orvane
