/*
 * Checks how long a token bucket makes its callers wait, with hand-made time points, so that
 * nothing sleeps.
 */
#include "exchange/rate_limit.hpp"

#include <gtest/gtest.h>

namespace orvane::exchange {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(TokenBucket, RequestsWaitInOrderOnceTheBucketIsEmpty) {
  // 10 tokens a second, 3 in the bucket.
  struct Step {
    const char* name;
    std::chrono::milliseconds at;
    double cost;
    std::chrono::milliseconds wait;
  };
  const Step steps[] = {
      {"burst 1", 0ms, 1, 0ms},
      {"burst 2", 0ms, 1, 0ms},
      {"burst 3", 0ms, 1, 0ms},
      {"first in debt", 0ms, 1, 100ms},
      {"second in debt waits behind it", 0ms, 1, 200ms},
      {"refilled while waiting", 500ms, 1, 0ms},
      {"dearer than the bucket", 500ms, 5, 300ms},
      {"much later, full again", 10000ms, 2, 0ms},
  };
  // A reservation may take the bucket below zero; the wait is the debt over the rate. At 500 ms
  // the debt of 2 plus 5 new tokens gives 3; taking 1, then 5, leaves -3, so 300 ms.
  TokenBucket bucket(10.0, 3.0);
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  for (const auto& s : steps) {
    const auto wait = bucket.reserve(t0 + s.at, s.cost);
    // Adding half a millisecond before the truncating cast rounds to the nearest one: 99.9999 ms
    // counts as 100.
    EXPECT_EQ(std::chrono::duration_cast<ms>(wait + 500us), s.wait) << s.name;
  }
}

TEST(TokenBucket, RefundGivesBackAReservation) {
  TokenBucket bucket(1.0, 1.0);
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  EXPECT_EQ(bucket.reserve(t0, 1), TokenBucket::duration::zero());
  EXPECT_GT(bucket.reserve(t0, 1), TokenBucket::duration::zero());
  // This only clears the debt of 1, so the next call still waits; the two later refunds bring back
  // a whole token.
  bucket.refund(1);
  EXPECT_GT(bucket.reserve(t0, 1), TokenBucket::duration::zero());
  bucket.refund(1);
  bucket.refund(1);
  EXPECT_EQ(bucket.reserve(t0, 1), TokenBucket::duration::zero());
  EXPECT_THROW(TokenBucket(0.0, 1.0), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::exchange
