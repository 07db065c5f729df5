#include "exchange/rate_limit.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvane::exchange {

TokenBucket::TokenBucket(double rate, double capacity) : rate_(rate), capacity_(capacity), tokens_(capacity) {
  if (!(rate > 0) || !(capacity > 0)) throw std::invalid_argument("token bucket needs a positive rate and capacity");
}

void TokenBucket::refill(time_point now) {
  if (last_ && now > *last_) {
    const double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  }
  if (!last_ || now > *last_) last_ = now;
}

double TokenBucket::tokens(time_point now) {
  refill(now);
  return tokens_;
}

TokenBucket::duration TokenBucket::reserve(time_point now, double cost) {
  refill(now);
  // The request goes out when the balance has climbed back to zero, so
  // requests in debt wait behind one another in order of arrival.
  tokens_ -= cost;
  if (tokens_ >= 0) return duration::zero();
  return std::chrono::duration_cast<duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

void TokenBucket::refund(double cost) { tokens_ = std::min(capacity_, tokens_ + cost); }

}  // namespace orvane::exchange
