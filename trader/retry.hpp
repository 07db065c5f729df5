#pragma once
// Lines and attempts that repeat while the exchange keeps refusing: a refused
// entry, a market close tried again, a read that confirms what an order did,
// an entry given up. A repeated line is printed when its reason changes and
// otherwise at most once a minute; a repeated attempt waits 1, 2, 4 … up to
// 30 s after each failure (an entry given up: 10, 20, 40 s … up to 16
// minutes).
// Every retry path of the trader paces itself with this one back-off. Times
// are the tick's seconds, like every other comparison of the trading tick,
// or the clock's for a caller that sleeps the pause out.

#include <algorithm>
#include <limits>
#include <string>

namespace orvane {

class ReasonNotice {
 public:
  static constexpr double kRepeatSec = 60.0;

  // Whether a line for `reason` is printed at `now`; a yes counts as printed.
  bool due(const std::string& reason, double now) {
    if (reason == reason_ && now - printed_at_ < kRepeatSec) return false;
    reason_ = reason;
    printed_at_ = now;
    return true;
  }
  // The next line, whatever its reason, is printed.
  void reset() {
    reason_.clear();
    printed_at_ = -std::numeric_limits<double>::infinity();
  }

 private:
  std::string reason_;
  double printed_at_ = -std::numeric_limits<double>::infinity();
};

class RetryPacing {
 public:
  static constexpr double kFirstPauseSec = 1.0;
  static constexpr double kLongestPauseSec = 30.0;

  RetryPacing() = default;
  // Pauses that start at `first_sec` and double up to `longest_sec`.
  RetryPacing(double first_sec, double longest_sec) : first_(first_sec), longest_(longest_sec) {}

  // Whether an attempt may go out at `now`: always before the first failure.
  bool due(double now) const { return failures_ == 0 || now >= next_at_; }
  // After a failed attempt at `now`: the pause before the next one.
  double failed(double now) {
    double pause = first_;
    for (int i = 0; i < failures_ && pause < longest_; ++i) pause *= 2.0;
    pause = std::min(pause, longest_);
    ++failures_;
    next_at_ = now + pause;
    return pause;
  }
  // Consecutive failed attempts so far.
  int failures() const { return failures_; }
  // A success or a new start: the next attempt goes out at once, and the
  // next failure line is printed.
  void reset() {
    failures_ = 0;
    next_at_ = 0.0;
    notice.reset();
  }

  // The failure lines of these attempts.
  ReasonNotice notice;

 private:
  double first_ = kFirstPauseSec;
  double longest_ = kLongestPauseSec;
  int failures_ = 0;
  double next_at_ = 0.0;
};

}  // namespace orvane
