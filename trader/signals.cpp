// The trading tick: its order of steps, and its first half, the signal
// engine (returns and their correlation, the 300-s ratio sample with the
// data-gap rule, the average of leg A, the z-score).

#include <cmath>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/statistics.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

constexpr std::size_t kCorrelationWindow = 300;  // newest returns of each leg
constexpr std::int64_t kCorrelationPeriod = 3;   // refresh on every third tick
constexpr double kFlatReturns = 1e-12;           // least deviation of a return window
constexpr double kDataGapSec = 3600.0;           // a longer sample interval discards the history
constexpr std::size_t kMinSamples = 50;
constexpr double kFlatHistory = 1e-08;
// Average of leg A over a span of 4320 samples (15 days of 300-s samples):
// 2/4321 and 4319/4321.
constexpr double kEmaNew = 0.0004628558204119417;
constexpr double kEmaOld = 0.999537144179588;
constexpr double kCheckPeriodSec = 60.0;  // position check and orphan check share it

}  // namespace

net::awaitable<void> PairsTrader::_trading_tick(double mark_a, double mark_b, double ts_now) {
  // Step 1: a leg without a price (not collected, no mark and no two-sided
  // book) makes the tick do nothing at all.
  if (!usable_price(mark_a) || !usable_price(mark_b)) co_return;

  // Step 2: returns and their correlation.
  const double log_ratio = std::log(mark_a) - std::log(mark_b);
  if (_prev_mark_a > 0.0 && _prev_mark_b > 0.0) {
    _ret_a_buf.push_back((mark_a - _prev_mark_a) / _prev_mark_a);
    _ret_b_buf.push_back((mark_b - _prev_mark_b) / _prev_mark_b);
  }
  _prev_mark_a = mark_a;
  _prev_mark_b = mark_b;
  _corr_tick += 1;
  if (_corr_tick % kCorrelationPeriod == 0 && _ret_a_buf.size() >= kCorrelationWindow) {
    const auto a_first = _ret_a_buf.end() - kCorrelationWindow;
    const auto b_first = _ret_b_buf.end() - kCorrelationWindow;
    const auto a = stats::mean_pstdev(a_first, _ret_a_buf.end());
    const auto b = stats::mean_pstdev(b_first, _ret_b_buf.end());
    if (a.std_dev > kFlatReturns && b.std_dev > kFlatReturns) {
      const double r = stats::pearson(a_first, _ret_a_buf.end(), b_first);
      if (!std::isnan(r)) _last_corr = r;
    }
  }

  // Step 3: one ratio sample per 300 s of tick time.
  if (ts_now - last_sample_ts >= SAMPLE_INTERVAL_SEC) {
    const double gap = ts_now - last_sample_ts;
    if (last_sample_ts > 0.0 && gap > kDataGapSec) {
      const bool closed = co_await _data_gap_close(mark_a, mark_b, ts_now, gap);
      if (!closed) co_return;
    }
    ratio_history.push_back(log_ratio);
    last_sample_ts = ts_now;
    btc_ema = btc_ema == 0.0 ? mark_a : mark_a * kEmaNew + btc_ema * kEmaOld;
    _save_ema_state();
  }

  // Step 4: the z-score, from 50 samples on. Only the entry rules and the
  // z-score exits wait for it: the position check, the orphan check with its
  // sweep of stale orders, the stop loss, the time limit, the emergency stop
  // on the anchored z-score and the chase run whatever the sample count (a
  // leftover leg after a restart or a data-gap close is not left naked for
  // four hours).
  TickSignal tick{mark_a, mark_b, ts_now, log_ratio, 0.0, 0.0, 0.0, false};
  if (ratio_history.size() >= kMinSamples) {
    const auto [mean, std_dev] = stats::mean_pstdev(ratio_history);
    if (std_dev >= kFlatHistory) tick = {mark_a, mark_b, ts_now, log_ratio, mean, std_dev, (log_ratio - mean) / std_dev};
  }
  co_await _supervise(tick);
}

net::awaitable<void> PairsTrader::_supervise(const TickSignal& tick) {
  // Step 5: position check of a held spread.
  if (open_position && !closing_position && tick.ts_now - _last_position_check_ts >= kCheckPeriodSec) {
    const bool ended = co_await _position_check(tick);
    if (ended) co_return;
  }
  // Step 6: orphan check while flat, on the same 60-s timer.
  if (!open_position && tick.ts_now - _last_position_check_ts >= kCheckPeriodSec) co_await _orphan_check(tick);
  // Step 7: exit rules; a decided exit starts the chase in this same tick.
  // Legs that hold an entry's fills are under the risk exits whether or
  // not the entry is settled.
  if (open_position && !closing_position) co_await _exit_rules(tick);
  // Step 8: the spread chase always ends the tick.
  if (closing_position) {
    co_await _spread_chase(tick);
    co_return;
  }
  // Step 9: entry rules (an open spread ends the tick there).
  if (tick.z_ready) co_await _entry_rules(tick);
}

net::awaitable<bool> PairsTrader::_data_gap_close(double mark_a, double mark_b, double ts_now, double gap) {
  // A refused close waits out its pause; the history and the sample wait
  // with it, so the gap is still there for the next attempt.
  if (open_position && !_gap_close_retry.due(ts_now)) co_return false;
  const bool first_attempt = _gap_close_retry.failures() == 0;
  if (first_attempt) print(_stamp() + "[WARNING] Data gap of " + fixed(gap, 0) + "s detected. Flushing history.");
  ratio_history.clear();
  if (!open_position) co_return true;
  // The spread is valued before it is closed. Nothing is journaled and
  // nothing goes flat until the close went through: a failed close ends the
  // tick, and the close is tried again after 1, 2, 4 … 30 s.
  if (first_attempt) print(_stamp() + "[EMERGENCY] Closing spread via Market due to data gap.");
  const double pnl = _estimate_pnl(mark_a, mark_b);
  bool closed = false;
  try {
    closed = co_await _execute_spread(0, mark_a, mark_b);
  } catch (...) {
    _gap_close_retry.failed(ts_now);
    throw;
  }
  if (!closed) {
    const double pause = _gap_close_retry.failed(ts_now);
    if (_gap_close_retry.notice.due("data-gap close failed", ts_now))
      print(_stamp() + "[EMERGENCY] Data-gap close failed (attempt " + std::to_string(_gap_close_retry.failures()) +
            "); next attempt in " + fixed(pause, 0) + "s.");
    co_return false;
  }
  if (!first_attempt)
    print(_stamp() + "[EMERGENCY] Data-gap close went through on attempt " +
          std::to_string(_gap_close_retry.failures() + 1) + ".");
  _gap_close_retry.reset();
  _log_close("EMERGENCY_GAP_CLOSE", mark_a, mark_b, 0.0, pnl);
  _return_to_flat();
  co_return true;
}

net::awaitable<void> PairsTrader::_supervision_tick(double mark_a, double mark_b, double ts_now) {
  if (!open_position || !usable_price(mark_a) || !usable_price(mark_b)) co_return;
  // The data's age, not the time between ticks: counted from the own time
  // of the last record with both legs' prices, or from the history's last
  // sample.
  const double data_ts = _last_data_ts > 0.0 ? _last_data_ts : last_sample_ts;
  if (data_ts > 0.0 && ts_now - data_ts > kDataGapSec) {
    const bool closed = co_await _data_gap_close(mark_a, mark_b, ts_now, ts_now - data_ts);
    // The history starts afresh with the next market data, without a second
    // gap line.
    if (closed) last_sample_ts = 0.0;
    co_return;
  }
  // No ratio sample and no z-score from exchange prices: the exits that need
  // the history wait for market data.
  const TickSignal tick{mark_a, mark_b, ts_now, std::log(mark_a) - std::log(mark_b), 0.0, 0.0, 0.0, false};
  co_await _supervise(tick);
}

net::awaitable<void> PairsTrader::_checks_without_data(double ts_now) {
  if (open_position || ts_now - _last_position_check_ts < kCheckPeriodSec) co_return;
  // A market close needs no price.
  co_await _orphan_check(TickSignal{0.0, 0.0, ts_now, 0.0, 0.0, 0.0, 0.0, false});
}

}  // namespace orvane
