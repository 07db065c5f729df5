// The trader status record (the signals block's 22 keys, read by the control
// panel) and the heartbeat line built from the same values.

#include <cmath>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/statistics.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

// Turns the trader's fields and one pair of leg prices into a status record and a log line.
// _export_status has _build_status compute the values, hands the record to the signals writer and
// notes the time and status of the export. The TraderStatus it returns is what _heartbeat_line
// formats, so both calls need the same prices and time for their figures to agree. Only the export
// changes trader fields; the other two methods are const.
constexpr std::size_t kPublishedSamples = 100;
constexpr double kFlatEntry = 1e-08;


}  // namespace

TraderStatus PairsTrader::_build_status(double mark_a, double mark_b, double now) const {
  TraderStatus out;
  out.status = open_position ? "IN SPREAD" : "SCANNING";
  out.z_text = "N/A";

  double z_score = 0.0, mean = 0.0, std_dev = 0.0, current_ratio = 0.0;
  // An unusable price leaves the ratio at 0.0, which the conditions below read as "no ratio", so
  // no logarithm of 0 reaches the record.
  if (usable_price(mark_a) && usable_price(mark_b)) current_ratio = std::log(mark_a) - std::log(mark_b);
  // The record needs more samples than the tick (51, not 50) and a deviation
  // above 0; equal prices (a ratio of exactly 0) count as no ratio.
  if (ratio_history.size() > 50 && current_ratio != 0.0) {
    const auto s = stats::mean_pstdev(ratio_history);
    mean = s.mean;
    std_dev = s.std_dev;
    // Without spread the division is skipped: z_score stays 0.0 and the text "N/A", though the
    // mean is still published.
    if (std_dev > 0.0) {
      z_score = (current_ratio - mean) / std_dev;
      out.z_text = signed_fixed(z_score, 2);
    }
  }
  // Measures against the statistics frozen at entry, not the moving history: entry mean 0.50,
  // deviation 0.01 and a ratio of 0.52 give 2.0. The bound keeps a near-zero deviation out of the
  // divisor.
  if (open_position && entry_std_ratio > kFlatEntry && current_ratio != 0.0) {
    out.anchored_z = (current_ratio - entry_mean_ratio) / entry_std_ratio;
    out.estimated_pnl = _estimate_pnl(mark_a, mark_b);
  }

  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  // Keeps the newest samples: 288 held skips 188, 60 held skips none. The comparison comes first
  // because the unsigned subtraction would wrap on a short history.
  const std::size_t skip = ratio_history.size() > kPublishedSamples ? ratio_history.size() - kPublishedSamples : 0;
  for (auto it = ratio_history.begin() + static_cast<std::ptrdiff_t>(skip); it != ratio_history.end(); ++it)
    history.push_back(*it);

  auto& r = out.record;
  r["ts"] = now;
  r["status"] = out.status;
  r["sym_a"] = sym_a;
  r["sym_b"] = sym_b;
  r["mark_a"] = mark_a;
  r["mark_b"] = mark_b;
  r["z_score"] = z_score;
  r["anchored_z"] = out.anchored_z;
  r["estimated_pnl"] = out.estimated_pnl;
  r["mean_ratio"] = mean;
  r["std_ratio"] = std_dev;
  r["current_ratio"] = current_ratio;
  r["ratio_history"] = std::move(history);
  r["open_position"] = open_position;
  r["position_direction"] = position_direction;
  // The entry values mean nothing while flat.
  r["entry_ts"] = open_position ? entry_ts : 0.0;
  r["entry_mean_ratio"] = open_position ? entry_mean_ratio : 0.0;
  r["entry_std_ratio"] = open_position ? entry_std_ratio : 0.0;
  r["z_threshold"] = Z_ENTRY_THRESHOLD;
  r["wallet_advice"] = wallet_advice;
  r["notional_per_leg"] = NOTIONAL_PER_LEG;
  r["stop_loss_usd"] = STOP_LOSS_USD;
  return out;
}

TraderStatus PairsTrader::_export_status(double mark_a, double mark_b, double now) {
  TraderStatus out = _build_status(mark_a, mark_b, now);
  // Without a writer the export still counts: time and status are noted and the caller gets its
  // values.
  if (shm_writer) shm_writer->write(out.record);
  _last_signal_export = now;
  _exported_status = out.status;
  return out;
}

std::string PairsTrader::_heartbeat_line(const TraderStatus& status, double mark_a, double mark_b,
                                         double now) const {
  std::string line = _stamp() + "[\u2665 " + status.status + "] " + sym_a + "=" + money(mark_a) + " | " + sym_b +
                     "=" + money(mark_b);
  if (open_position && usable_price(mark_a) && usable_price(mark_b)) {
    const std::string anchored = entry_std_ratio > kFlatEntry ? signed_fixed(status.anchored_z, 2) : "N/A";
    // An entry time of 0.0 shows 0 hours instead of the time since the epoch; 5400 s shows as
    // 1.5h.
    const double hold_hours = entry_ts > 0.0 ? (now - entry_ts) / 3600.0 : 0.0;
    line += " | Z=" + status.z_text + " | AnchoredZ=" + anchored + " | PnL=$" + signed_fixed(status.estimated_pnl, 2) +
            " | Hold=" + fixed(hold_hours, 1) + "h";
  } else {
    // Also reached with a spread open when a price is unusable.
    line += " | Z-Score=" + status.z_text;
  }
  return line;
}

}  // namespace orvane
