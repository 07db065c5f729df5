/*
 * Both overloads spawn the task with a completion handler that stores the outcome in locals and
 * raises a flag, then let run_virtual drive the context and the clock until the flag is up. If it
 * gives up first, the caller gets a runtime_error.
 */
#pragma once
// Runs one coroutine to its end on an io_context in virtual time; its
// result comes back, its error is rethrown.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "platform/clock.hpp"

namespace orvane::test {

template <class T>
T run_async(net::io_context& ioc, VirtualClock& clock, net::awaitable<T> task,
            Clock::duration limit = std::chrono::hours(24)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  net::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    // On an error co_spawn passes a default-made value beside the exception, so the value is kept
    // only when there is none.
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  if (!run_virtual(ioc, clock, [&] { return done; }, limit)) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_async(net::io_context& ioc, VirtualClock& clock, net::awaitable<void> task,
                      Clock::duration limit = std::chrono::hours(24)) {
  std::exception_ptr error;
  bool done = false;
  net::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!run_virtual(ioc, clock, [&] { return done; }, limit)) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
}

}  // namespace orvane::test
