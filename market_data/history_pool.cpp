#include "market_data/history_pool.hpp"

#include <boost/asio/post.hpp>

namespace orvane {

HistoryPool::HistoryPool(std::size_t threads) : pool_(threads), strand_(boost::asio::make_strand(pool_)) {}

HistoryPool::~HistoryPool() { shutdown(); }

void HistoryPool::submit(std::function<void()> job) {
  if (shut_down_) return;
  pending_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(strand_, [this, job = std::move(job)] {
    try {
      job();
    } catch (...) {
    }
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

void HistoryPool::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Without a stop first, join waits until the pool has run out of work.
  pool_.join();
}

}  // namespace orvane
