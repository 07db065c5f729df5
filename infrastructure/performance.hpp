#pragma once
// Rolling account and market statistics, and a periodic memory release.
// Offered by the library; no process of the program uses them.

#include <cstddef>
#include <functional>

#include <boost/circular_buffer.hpp>
#include <nlohmann/json.hpp>

namespace orvane {

class PerformanceTracker {
 public:
  PerformanceTracker(std::size_t maxlen_steps, double loop_interval_sec);

  // Adds one sample; returns ret, vol, sharpe, dd, sig_s, sig_l, vol_ratio,
  // quiet, highvol in this order.
  nlohmann::ordered_json update(double equity, double mark);

  double peak_equity() const { return peak_equity_; }

 private:
  boost::circular_buffer<double> equity_hist_;
  boost::circular_buffer<double> mark_hist_;
  boost::circular_buffer<double> ret_hist_;
  double loop_interval_sec_;
  double peak_equity_ = -1e18;
};

class MemoryManager {
 public:
  using Clock = std::function<double()>;
  explicit MemoryManager(double interval_sec = 3600.0, Clock now = {});

  // Runs clean() when strictly more than `interval` seconds passed since the
  // last one.
  void check();
  // Returns freed heap memory to the system and logs the line
  // "[<ts>] [MEM] GC collected <n> objects. VRAM cache cleared.".
  void clean();

  double last_clean_ts() const { return last_clean_ts_; }

 private:
  double interval_;
  Clock now_;
  double last_clean_ts_;
};

}  // namespace orvane
