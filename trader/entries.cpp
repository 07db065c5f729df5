// Step 9 of the trading tick: the entry rules. The position state is set and
// saved before any order goes out, so a crash during the entry leaves a file
// that the next start adopts; a failed execution reverts it.

#include <cmath>

#include <boost/system/system_error.hpp>

#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/leg_positions.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

constexpr double kFixedRatioZ = 5.0;      // from this |z| on, the low regime uses the fixed ratio
constexpr double kFixedRatio = 0.5;
constexpr std::size_t kCorrReturns = 300;  // returns needed before the correlation gate can block
constexpr int kGiveUpsBeforeStop = 3;      // entries given up in a row, for one reason, that stop entries

}  // namespace

net::awaitable<void> PairsTrader::_entry_rules(const TickSignal& tick) {
  if (open_position) co_return;
  // A risk exit's direction is free again once the z-score is back inside
  // the threshold on that side, or after its pause.
  if (_risk_exit_direction != 0) {
    const bool back_inside = _risk_exit_direction > 0 ? tick.z_score >= -Z_ENTRY_THRESHOLD
                                                       : tick.z_score <= Z_ENTRY_THRESHOLD;
    if (back_inside || tick.ts_now >= _risk_exit_until) _risk_exit_direction = 0;
  }
  if (tick.ts_now < cooldown_until) co_return;

  // Dynamic hedge: leg A above its average keeps the base ratio; at or below
  // it the ratio is inverted, or fixed at 0.5 on an extreme z-score.
  if (DYNAMIC_HEDGE && btc_ema > 0.0) {
    if (tick.mark_a > btc_ema) {
      HEDGE_RATIO = BASE_HEDGE_RATIO;
    } else {
      HEDGE_RATIO = BASE_HEDGE_RATIO > 0.0 ? 1.0 / BASE_HEDGE_RATIO : 1.0;
      if (std::fabs(tick.z_score) >= kFixedRatioZ) HEDGE_RATIO = kFixedRatio;
    }
  }

  const double divergence = std::fabs(tick.log_ratio - tick.mean);
  if (CORR_MIN > 0.0 && _last_corr < CORR_MIN && _ret_a_buf.size() >= kCorrReturns) co_return;

  int direction = 0;
  if (tick.z_score < -Z_ENTRY_THRESHOLD && divergence >= MIN_SPREAD_PCT)
    direction = 1;
  else if (tick.z_score > Z_ENTRY_THRESHOLD && divergence >= MIN_SPREAD_PCT)
    direction = -1;
  if (direction == 0) co_return;
  if (direction == _risk_exit_direction) {
    if (!_risk_exit_told) {
      _risk_exit_told = true;
      const std::string name = direction > 0 ? "long" : "short";
      print(_stamp() + "[PAIRS ENTRY] " + (direction > 0 ? "Long" : "Short") + " Spread at Z=" +
            fixed(tick.z_score, 2) + " not entered: the last " + name + " spread ended on " + _risk_exit_kind +
            ". No new " + name + " spread until the z-score is back inside \u00b1" + py_repr(Z_ENTRY_THRESHOLD) +
            " or " + std::to_string(RISK_EXIT_PAUSE_SEC / 3600) + " hours have passed.");
    }
    co_return;
  }

  // An entry given up after its orders went out cost fees: the next waits
  // 10, 20, 40 s … up to 16 minutes, and the same reason three times in a
  // row stops entries until the trader restarts.
  if (_entries_stopped || !_entry_give_ups.due(tick.ts_now)) co_return;

  // Sized and checked, and both legs read flat, before anything is said or
  // sent: a refusal sends nothing and is told once per reason or minute. One
  // that took a read of the exchange (a leg still held, an outage) is planned
  // again after 1, 2, 4 … 30 s, not at every tick; the others cost no request
  // and are planned again at once, so that a changed reason is told at once.
  if (!_entry_retry.due(tick.ts_now)) co_return;
  EntryPlan plan = co_await _plan_entry(tick.mark_a, tick.mark_b);
  if (!plan.ok()) {
    if (plan.refused_after_read) _entry_retry.failed(tick.ts_now);
    if (_entry_notice.due(plan.refusal_key, tick.ts_now))
      print(_stamp() + "[PAIRS ENTRY] " + (direction > 0 ? "Long" : "Short") + " Spread at Z=" +
            fixed(tick.z_score, 2) + " not entered, nothing sent: " + plan.refusal + ".");
    co_return;
  }
  _entry_retry.reset();
  _entry_notice.reset();

  const std::string legs = direction > 0 ? "Long Spread | Z=" : "Short Spread | Z=";
  const std::string sides = direction > 0 ? "% | Long " + sym_a + ", Short " + sym_b
                                          : "% | Short " + sym_a + ", Long " + sym_b;
  print(_stamp() + "[PAIRS ENTRY] " + legs + fixed(tick.z_score, 2) + " | Div=" + fixed(divergence * 100.0, 2) + sides);

  open_position = true;
  position_direction = direction;
  entry_z = tick.z_score;
  entry_ts = tick.ts_now;
  entry_mark_a = tick.mark_a;
  entry_mark_b = tick.mark_b;
  entry_mean_ratio = tick.mean;
  entry_std_ratio = tick.std_dev;
  // Pending until a read confirms the fills: a restart before then settles
  // the entry against what the legs hold instead of taking it for a spread.
  held_legs.plan(plan.aim(direction));
  _save_entry_state();
  // The window learns of the spread now, not after the entry's 6 s or
  // more: a stop meanwhile asks about the open trade instead of ending the
  // trader beside its resting orders.
  _export_status(tick.mark_a, tick.mark_b, tick.ts_now);

  std::string failure;
  _entry_plan = std::move(plan);
  try {
    co_await _execute_entry_resting(direction, tick.mark_a, tick.mark_b);
    _entry_plan.reset();
    _entry_give_ups.reset();
    _give_up_reason.clear();
    _give_up_repeats = 0;
    // The journal carries the tick's prices, not the fill prices.
    log_trade(direction > 0 ? "ENTRY_LONG_SPREAD" : "ENTRY_SHORT_SPREAD", tick.mark_a, tick.mark_b, tick.z_score);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The resting entry has cancelled and closed what it could (what it could
  // not, the orphan check closes within 60 s).
  _entry_plan.reset();
  print(_stamp() + "[ERROR] Entry execution aborted: " + failure + ". Reverting state.");
  _return_to_flat();

  const double pause = _entry_give_ups.failed(tick.ts_now);
  _give_up_repeats = failure == _give_up_reason ? _give_up_repeats + 1 : 1;
  _give_up_reason = failure;
  if (_give_up_repeats >= kGiveUpsBeforeStop) {
    _entries_stopped = true;
    print(_stamp() + "[PAIRS ENTRY] Entries stopped: " + std::to_string(_give_up_repeats) +
          " entries in a row were given up (" + failure + "). Restart the trader to enter again.");
  } else {
    print(_stamp() + "[PAIRS ENTRY] Entry given up (" + std::to_string(_entry_give_ups.failures()) +
          " in a row); the next entry waits " + fixed(pause, 0) + "s.");
  }
}

}  // namespace orvane
