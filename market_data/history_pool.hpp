#pragma once
// The recorder's history pool: two worker threads that carry out history
// writes off the event loop, one at a time and in the order they were handed
// over (a strand over the pool), so the event loop never waits for the disk.

#include <atomic>
#include <cstddef>
#include <functional>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orvane {

class HistoryPool {
 public:
  explicit HistoryPool(std::size_t threads = 2);
  // Waits for every handed-over job, as shutdown() does.
  ~HistoryPool();
  HistoryPool(const HistoryPool&) = delete;
  HistoryPool& operator=(const HistoryPool&) = delete;

  // Hands a job over and returns at once. Jobs run one at a time, in the
  // order handed over; an error a job throws is dropped (history writes
  // report their own). Jobs handed over after shutdown() never run.
  void submit(std::function<void()> job);
  // Blocks until every job handed over before it has finished; the threads
  // then end. A second call does nothing.
  void shutdown();
  // Jobs handed over and not yet finished.
  std::size_t pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  boost::asio::thread_pool pool_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  std::atomic<std::size_t> pending_{0};
  bool shut_down_ = false;
};

}  // namespace orvane
