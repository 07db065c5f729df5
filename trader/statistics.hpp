#pragma once
// Mean, population standard deviation and Pearson correlation over a range
// of reals.
//
// Sums are taken about the first value, so a range of equal values has
// exactly its value as mean and exactly 0.0 as deviation (a plain running
// sum of 50 copies of a real need not divide back to that real, and a
// deviation of 1e-17 would pass every "above 0" test).

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

namespace orvane::stats {

struct MeanStd {
  double mean;
  double std_dev;  // sum of squared deviations divided by their count
};

template <class It>
MeanStd mean_pstdev(It first, It last) {
  const auto n = static_cast<double>(std::distance(first, last));
  if (n == 0) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  const double origin = *first;
  double shifted = 0.0;
  for (It it = first; it != last; ++it) shifted += *it - origin;
  const double mean = origin + shifted / n;
  double squares = 0.0;
  for (It it = first; it != last; ++it) {
    const double d = *it - mean;
    squares += d * d;
  }
  return {mean, std::sqrt(squares / n)};
}

template <class Range>
MeanStd mean_pstdev(const Range& values) {
  return mean_pstdev(std::begin(values), std::end(values));
}

// The Pearson coefficient of two ranges of the same length, clipped to
// [-1, 1]; NaN when either range has no spread.
template <class ItA, class ItB>
double pearson(ItA a_first, ItA a_last, ItB b_first) {
  const MeanStd a = mean_pstdev(a_first, a_last);
  const auto n = std::distance(a_first, a_last);
  ItB b_last = b_first;
  std::advance(b_last, n);
  const MeanStd b = mean_pstdev(b_first, b_last);
  double cross = 0.0;
  ItB ib = b_first;
  for (ItA ia = a_first; ia != a_last; ++ia, ++ib) cross += (*ia - a.mean) * (*ib - b.mean);
  const double r = (cross / static_cast<double>(n)) / (a.std_dev * b.std_dev);
  if (std::isnan(r)) return r;
  return r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
}

}  // namespace orvane::stats
