#pragma once
// Operations issued together and awaited together: every one runs to its own
// end, side by side, and a failure of one never cancels the others (two legs'
// orders are independent: a refused order must not abandon its sibling in
// flight, which would then be placed without the trader knowing its answer).

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace net = boost::asio;

// What one operation of the group gave: its value, or its error.
template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;
};

// Runs every operation side by side on the caller's event loop and waits for
// all of them. Outcomes come back in the order of `ops`.
template <class T>
net::awaitable<std::vector<Outcome<T>>> all_together(std::vector<net::awaitable<T>> ops) {
  std::vector<Outcome<T>> outcomes;
  if (ops.empty()) co_return outcomes;
  auto executor = co_await net::this_coro::executor;
  using Deferred = decltype(net::co_spawn(executor, std::move(ops.front()), net::deferred));
  std::vector<Deferred> deferred;
  deferred.reserve(ops.size());
  for (auto& op : ops) deferred.push_back(net::co_spawn(executor, std::move(op), net::deferred));
  // Named first: a temporary in the co_await operand is not safe with GCC 12.
  auto group = net::experimental::make_parallel_group(std::move(deferred));
  auto [order, errors, values] = co_await group.async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  (void)order;
  outcomes.resize(errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    outcomes[i].error = errors[i];
    if (!errors[i]) outcomes[i].value = std::move(values[i]);
  }
  co_return outcomes;
}

// The same for operations without a result: their errors, in order (null for
// one that succeeded).
inline net::awaitable<std::vector<std::exception_ptr>> all_together(std::vector<net::awaitable<void>> ops) {
  if (ops.empty()) co_return std::vector<std::exception_ptr>{};
  auto executor = co_await net::this_coro::executor;
  using Deferred = decltype(net::co_spawn(executor, std::move(ops.front()), net::deferred));
  std::vector<Deferred> deferred;
  deferred.reserve(ops.size());
  for (auto& op : ops) deferred.push_back(net::co_spawn(executor, std::move(op), net::deferred));
  auto group = net::experimental::make_parallel_group(std::move(deferred));
  auto [order, errors] = co_await group.async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  (void)order;
  co_return std::move(errors);
}

// Rethrows the first error of a group, after all of its operations ended.
template <class T>
void rethrow_first(const std::vector<Outcome<T>>& outcomes) {
  for (const auto& o : outcomes)
    if (o.error) std::rethrow_exception(o.error);
}

}  // namespace orvane
