#pragma once
// The log_queue: the trader's output items on their way to the log view.
// Unbounded, and neither side ever waits: the channel's drain thread puts,
// the UI refresh takes until it is empty.

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::control_panel {

class LogQueue {
 public:
  void put_nowait(std::string item) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(item));
  }
  std::optional<std::string> get_nowait() {
    std::lock_guard lock(m_);
    if (items_.empty()) return std::nullopt;
    std::string item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  mutable std::mutex m_;
  std::deque<std::string> items_;
};

}  // namespace orvane::control_panel
