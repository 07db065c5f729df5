#pragma once
// The log_queue: the trader's output items on their way to the log view.
// Unbounded, and neither side ever waits: the channel's drain thread puts,
// the UI refresh takes until it is empty.

#include <deque>
#include <mutex>
#include <string>

namespace orvane::control_panel {

class LogQueue {
 public:
  void put_nowait(std::string item) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(item));
  }
  // Every waiting item at once, oldest first: one lock for the whole pass.
  std::deque<std::string> take_all() {
    std::deque<std::string> taken;
    std::lock_guard lock(m_);
    taken.swap(items_);
    return taken;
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
