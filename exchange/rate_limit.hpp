#pragma once
// Request pacing of one client: a token bucket of request weight, and the
// hold that a 429 or 418 answer's Retry-After imposes.
//
// Pure bookkeeping on time points handed in by the caller, so the client
// drives it with its injected clock and tests drive it directly.

#include <chrono>
#include <optional>

namespace orvane::exchange {

class TokenBucket {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // `rate` tokens per second flow in up to `capacity`; the bucket starts
  // full.
  TokenBucket(double rate, double capacity);

  // Takes `cost` tokens for a request made at `now` and says how long the
  // request must wait before it goes out: until the balance is back at zero.
  // The balance may run below zero, so later requests wait behind earlier
  // ones, first come first served, and a request dearer than the whole
  // bucket still goes out.
  duration reserve(time_point now, double cost);
  // Gives back what a reservation took, for a request that never went out.
  void refund(double cost);

  double tokens(time_point now);

 private:
  void refill(time_point now);
  double rate_;
  double capacity_;
  double tokens_;
  std::optional<time_point> last_;
};

}  // namespace orvane::exchange
