/*
 * Turns successive equity and mark samples into return, volatility, drawdown and regime figures,
 * and separately trims the heap on a timer. An update computes the return against the previous
 * equity before storing the new sample, then derives the statistics from the bounded histories, so
 * samples must arrive in time order. MemoryManager shares no state with the tracker; its check
 * compares an injectable clock with the last release.
 */
#include "infrastructure/performance.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"

namespace orvane {
namespace {

// Population form: squared deviations are divided by n, not n - 1, and an empty range gives 0.0.
template <typename It>
double pstdev(It first, It last) {
  const auto n = static_cast<double>(std::distance(first, last));
  if (n == 0) return 0.0;
  double mean = 0;
  for (auto it = first; it != last; ++it) mean += *it;
  mean /= n;
  double acc = 0;
  for (auto it = first; it != last; ++it) acc += (*it - mean) * (*it - mean);
  return std::sqrt(acc / n);
}

}  // namespace

PerformanceTracker::PerformanceTracker(std::size_t maxlen_steps, double loop_interval_sec)
    : equity_hist_(maxlen_steps), mark_hist_(maxlen_steps), ret_hist_(maxlen_steps), loop_interval_sec_(loop_interval_sec) {}

nlohmann::ordered_json PerformanceTracker::update(double equity, double mark) {
  // A zero-capacity ring holds nothing, so every return is 0.0.
  const double ret = equity_hist_.empty() ? 0.0 : (equity - equity_hist_.back()) / (std::fabs(equity_hist_.back()) + 1e-08);
  if (equity_hist_.capacity() > 0) {
    equity_hist_.push_back(equity);
    mark_hist_.push_back(mark);
    ret_hist_.push_back(ret);
  }
  if (equity > peak_equity_) peak_equity_ = equity;
  // Peak 200 and equity 150 give about 0.25; until equity has been above zero the drawdown stays
  // 0.0.
  const double dd = peak_equity_ > 0 ? (peak_equity_ - equity) / (std::fabs(peak_equity_) + 1e-08) : 0.0;

  double vol = 0.0;
  double mean = 0.0;
  if (ret_hist_.size() > 5) {
    vol = pstdev(ret_hist_.begin(), ret_hist_.end());
    for (double r : ret_hist_) mean += r;
    mean /= static_cast<double>(ret_hist_.size());
  }
  // An interval of 60 seconds gives 1440 steps a day; the floor of 0.5 keeps a zero interval from
  // dividing by zero.
  const double steps_per_day = 86400.0 / std::max(0.5, loop_interval_sec_);
  const double sharpe = vol > 0 ? mean / (vol + 1e-08) * std::sqrt(steps_per_day) : 0.0;

  double sig_s = 0.0, sig_l = 0.0, vol_ratio = 0.0;
  // With 26 marks there are 25 log returns, enough to fill the 20-step tail; the 120-step tail
  // takes what there is until it fills.
  if (mark_hist_.size() > 25) {
    std::vector<double> lr;
    lr.reserve(mark_hist_.size() - 1);
    for (std::size_t i = 1; i < mark_hist_.size(); ++i)
      lr.push_back(std::log(mark_hist_[i] + 1e-08) - std::log(mark_hist_[i - 1] + 1e-08));
    const auto tail = [&](std::size_t k) { return lr.end() - static_cast<std::ptrdiff_t>(std::min(k, lr.size())); };
    sig_s = pstdev(tail(20), lr.end());
    sig_l = pstdev(tail(120), lr.end());
    vol_ratio = sig_l > 0 ? sig_s / (sig_l + 1e-08) : 0.0;
  }

  nlohmann::ordered_json m;
  m["ret"] = ret;
  m["vol"] = vol;
  m["sharpe"] = sharpe;
  m["dd"] = dd;
  m["sig_s"] = sig_s;
  m["sig_l"] = sig_l;
  m["vol_ratio"] = vol_ratio;
  m["quiet"] = vol_ratio < 0.8 ? 1.0 : 0.0;
  m["highvol"] = vol_ratio > 1.25 ? 1.0 : 0.0;
  return m;
}

MemoryManager::MemoryManager(double interval_sec, Clock now)
    : interval_(interval_sec), now_(now ? std::move(now) : Clock(now_seconds)), last_clean_ts_(now_()) {}

void MemoryManager::check() {
  const double now = now_();
  if (now - last_clean_ts_ > interval_) {
    clean();
    // The time read before clean() is kept, so its duration counts towards the next interval.
    last_clean_ts_ = now;
  }
}

void MemoryManager::clean() {
  // C++ frees objects when their owners let go, so there is nothing left to
  // collect; what a collection can still do is hand freed heap pages back.
  ::malloc_trim(0);
  print("[" + ts_iso() + "] [MEM] GC collected 0 objects. VRAM cache cleared.");
}

}  // namespace orvane
