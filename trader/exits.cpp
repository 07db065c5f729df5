// Steps 5 to 8 of the trading tick: the position check of a held spread, the
// orphan check while flat, the exit rules and the spread chase. A close is
// journaled once a read shows the legs flat; the row records it and decides
// nothing (one that cannot be written is reported with its text).

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/error_text.hpp"
#include "trader/leg_positions.hpp"
#include "trader/together.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr double kFlatEntry = 1e-08;       // least entry deviation for the anchored z-score
constexpr double kMakerStageSec = 60.0;    // the chase's maker stage, then the market
constexpr double kDecayStart = 0.5;        // held fraction from which the target decays
constexpr double kDecayMax = 0.25;         // share of |entry_z| the target moves at most
constexpr auto kRecheckPause = 2s;         // before the position check's second attempt

// The journal action of a spread closed because one of its legs was gone.
const std::string kBrokenSpreadClose = "BROKEN_SPREAD_CLOSE";

const char* close_side(double size) { return size > 0 ? "sell" : "buy"; }

}  // namespace

net::awaitable<std::vector<PairsTrader::CloseOrder>> PairsTrader::_send_close_orders(double size_a, double size_b,
                                                                                     double mark_a, double mark_b) {
  std::vector<net::awaitable<int>> orders;
  std::vector<CloseOrder> sent;
  const PlaceOrderOptions market{.reduce_only = true, .order_type = "market", .post_only = true};
  if (size_a != 0.0) {
    orders.push_back(exchange_manager.get_adapter(sym_a).place_order(close_side(size_a), mark_a, std::fabs(size_a),
                                                                      market));
    sent.push_back({&sym_a, 0});
  }
  if (size_b != 0.0) {
    orders.push_back(exchange_manager.get_adapter(sym_b).place_order(close_side(size_b), mark_b, std::fabs(size_b),
                                                                      market));
    sent.push_back({&sym_b, 0});
  }
  const auto outcomes = co_await all_together(std::move(orders));
  rethrow_first(outcomes);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i].answer = *outcomes[i].value;
  co_return sent;
}

// Step 5. Reads both legs (a second attempt after a clock re-sync and a
// pause); both gone means someone closed the spread by hand, one gone (on
// two reads 2 s apart) that the spread is broken, and a leg off the
// quantities kept (on two reads too) that the legs are brought back to one
// hedge or the spread is closed.
net::awaitable<bool> PairsTrader::_position_check(const TickSignal& tick) {
  _last_position_check_ts = tick.ts_now;
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
  co_await _sweep_stale_orders();
  if (held_legs.pending) {
    // An entry a restart found unsettled: no spread to check before it is.
    co_await _settle_pending_entry();
    co_return true;
  }

  LegPositions pos;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      co_await a.sync_time();
      co_await clock().sleep(kRecheckPause);
    }
    pos = co_await read_leg_positions(a, b);
    if (!pos.error) break;
    if (attempt == 1) {
      _reconcile_fail_count += 1;
      // The first three failures in a row, then every tenth.
      if (_reconcile_fail_count <= 3 || _reconcile_fail_count % 10 == 0)
        print(_stamp() + "[RECONCILE] Position check failed (attempt " + std::to_string(_reconcile_fail_count) +
              "): " + pos.type_name);
    }
  }
  // An unanswered check says nothing about the legs: the spread stays held.
  if (pos.error) co_return false;
  _reconcile_fail_count = 0;

  // Both legs gone, one leg gone, or (with the quantities the spread holds)
  // a leg off them by more than dust, may be a moment's answer (an empty
  // list): it counts when a second read, 2 s later, says the same.
  const auto off = [this](LegQuantities now) {
    if (is_flat(now.a) || is_flat(now.b)) return true;
    return held_legs.confirmed() && !now.flat() && !at_quantities(*held_legs.qty, now);
  };
  if (off(pos.sizes())) {
    co_await clock().sleep(kRecheckPause);
    pos = co_await read_leg_positions(a, b);
    if (pos.error) co_return false;
  }
  const LegQuantities now = pos.sizes();
  const double size_a = now.a;
  const double size_b = now.b;

  if (is_flat(size_a) && is_flat(size_b)) {
    print(_stamp() + "[RECONCILE] Positions not found on exchange \u2014 detected MANUAL CLOSE. Resetting to SCANNING.");
    const double pnl = _estimate_pnl(tick.mark_a, tick.mark_b);
    _log_close("MANUAL_CLOSE", tick.mark_a, tick.mark_b, tick.z_score, pnl);
    _return_to_flat();
    co_return true;
  }
  if (is_flat(size_a) == is_flat(size_b)) {
    if (!off(now)) co_return false;
    // Both legs hold, but not the quantities kept (part of a leg liquidated,
    // or reduced by hand): legs that moved together are kept as they are;
    // otherwise the larger leg is brought down to the other's hedge, and
    // where the markets' steps allow none the spread is closed.
    const LegQuantities held = *held_legs.qty;
    LegQuantities kept = now;
    if (at_hedge(held, now)) {
      print(_stamp() + "[RECONCILE] " + what_legs_hold(sym_a, sym_b, now, "holds") +
            ": both legs moved together, kept as the spread's quantities.");
    } else {
      std::optional<LegPositions> hedged;
      if (share_of(now.a, held.a) > 0.0 && share_of(now.b, held.b) > 0.0)
        hedged = co_await _bring_to_hedge(held, now, "[RECONCILE] ");
      if (!hedged) {
        print(_stamp() + "[RECONCILE] The legs are not at one hedge. Closing the spread.");
        const bool ended = co_await _close_broken_spread(tick);
        co_return ended;
      }
      kept = hedged->sizes();
    }
    held_legs.confirm(kept);
    _save_entry_state();
    co_return false;
  }

  // A broken spread (a leg liquidated, or closed by hand): the estimate
  // values both legs and cannot see the naked one's loss, so what remains
  // is closed at market now.
  const bool a_gone = is_flat(size_a);
  print(_stamp() + "[RECONCILE] Broken spread: " + (a_gone ? sym_a : sym_b) + " is flat while " +
        (a_gone ? sym_b : sym_a) + " still holds " + py_repr(a_gone ? size_b : size_a) + ". Closing what remains.");
  const bool ended = co_await _close_broken_spread(tick);
  co_return ended;
}

net::awaitable<bool> PairsTrader::_close_broken_spread(const TickSignal& tick) {
  const bool closed = co_await _execute_spread(0, tick.mark_a, tick.mark_b);
  if (closed) {
    const double pnl = _estimate_pnl(tick.mark_a, tick.mark_b, true);
    _log_close(kBrokenSpreadClose, tick.mark_a, tick.mark_b, tick.z_score, pnl);
    _return_to_flat();
    co_return true;
  }
  // A naked leg is not chased with maker limits for a minute: the close is
  // tried again at market after 1, 2, 4 … 30 s, journaled under the broken
  // spread's own action.
  print(_stamp() + "[RECONCILE] Close of what remains failed; it is tried again at market.");
  exit_reason = kBrokenSpreadClose;
  closing_position = true;
  close_start_ts = tick.ts_now;
  _chase_retry.reset();
  _chase_retry.failed(tick.ts_now);
  _chase_retry.notice.due("market close failed", tick.ts_now);
  co_return true;
}

// Step 6. While flat, whatever either leg holds is unmanaged exposure: it is
// closed at market. Every failure stays silent; the next check (60 s on)
// tries again.
net::awaitable<void> PairsTrader::_orphan_check(const TickSignal& tick) {
  _last_position_check_ts = tick.ts_now;
  co_await _sweep_stale_orders();
  try {
    BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
    BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
    const std::optional<Json> pos_a = co_await a.fetch_position();
    const std::optional<Json> pos_b = co_await b.fetch_position();
    const double size_a = signed_size_of(pos_a);
    const double size_b = signed_size_of(pos_b);
    if (std::fabs(size_a) > 0.0 || std::fabs(size_b) > 0.0) {
      // The labels name leg A and leg B whatever the pair is.
      print(_stamp() + "[CRITICAL] Orphan Position Detected! BTC: " + py_repr(size_a) + ", ETH: " + py_repr(size_b));
      print(_stamp() + "[CRITICAL] Initiating emergency auto-liquidation to prevent unmanaged exposure.");
      co_await _send_close_orders(size_a, size_b, tick.mark_a, tick.mark_b);
    }
    // The legs were just read (and closed where they held anything): an
    // entry refused on an earlier read may be planned again at once.
    _entry_retry.reset();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
}

// Step 7. The first rule that holds decides the exit; the chase then starts
// in the same tick.
net::awaitable<void> PairsTrader::_exit_rules(const TickSignal& tick) {
  exit_reason.clear();
  const double pnl = _estimate_pnl(tick.mark_a, tick.mark_b);
  const double anchored_z =
      entry_std_ratio > kFlatEntry ? (tick.log_ratio - entry_mean_ratio) / entry_std_ratio : 0.0;

  // A risk exit bounds the loss only if the same spread is not entered
  // again at once at the same z-score.
  const auto risk_exit = [&](const char* kind) {
    _risk_exit_direction = position_direction;
    _risk_exit_until = tick.ts_now + RISK_EXIT_PAUSE_SEC;
    _risk_exit_kind = kind;
    _risk_exit_told = false;
  };
  if (pnl <= STOP_LOSS_USD) {
    exit_reason = "STOP_LOSS (PnL: " + money(pnl) + ")";
    risk_exit("its stop loss");
  } else if (tick.ts_now - entry_ts >= static_cast<double>(MAX_HOLD_SEC)) {
    exit_reason = "TIME_LIMIT_EXCEEDED";
    risk_exit("its time limit");
  } else if (std::fabs(anchored_z) >= EMERGENCY_Z_STOP) {
    // Anchored on the entry's own mean and deviation: it needs no history.
    exit_reason = "EMERGENCY_Z_STOP (anchored_z=" + fixed(anchored_z, 2) + ", PnL: " + money(pnl) + ")";
    risk_exit("its emergency z stop");
    cooldown_until = tick.ts_now + EMERGENCY_COOLDOWN_SEC;
    print(_stamp() + "[CRITICAL] Structural break detected. Emergency exit triggered. Trading paused for " +
          std::to_string(EMERGENCY_COOLDOWN_SEC / 3600) + " hours.");
  } else if (!tick.z_ready || held_legs.pending) {
    // Without a full history, or before an entry's fills are confirmed,
    // the reversion exits wait.
  } else if (entry_std_ratio > kFlatEntry) {
    if (DYNAMIC_Z_TARGET) {
      const double target = *DYNAMIC_Z_TARGET;
      double lower = target, upper = target;
      if (Z_DECAY_ENABLED) {
        // An aging spread may exit short of the target: from half the
        // holding time on, the target moves towards the entry z-score.
        const double held = (tick.ts_now - entry_ts) / static_cast<double>(MAX_HOLD_SEC);
        if (held > kDecayStart) {
          const double u = std::min(1.0, (held - kDecayStart) / (1.0 - kDecayStart));
          const double shift = u * kDecayMax * std::fabs(entry_z);
          lower = target - shift;
          upper = target + shift;
        }
      }
      std::optional<double> reached;
      if (position_direction > 0 && anchored_z >= lower) reached = lower;
      if (position_direction < 0 && anchored_z <= upper) reached = upper;
      if (reached)
        exit_reason = "DYNAMIC_Z_REVERSION (anchored_z=" + fixed(anchored_z, 2) + ", target=" + fixed(*reached, 2) +
                      ", PnL: " + money(pnl) + ")";
    } else if ((position_direction > 0 && tick.log_ratio >= entry_mean_ratio + OVERSHOOT_PCT) ||
               (position_direction < 0 && tick.log_ratio <= entry_mean_ratio - OVERSHOOT_PCT)) {
      exit_reason = "OVERSHOOT_REVERSION (PnL: " + money(pnl) + ")";
    }
  }

  if (exit_reason.empty()) co_return;
  print(_stamp() + "[PAIRS EXIT] " + exit_reason + ". Initiating Spread Chase.");
  closing_position = true;
  close_start_ts = tick.ts_now;
  _chase_retry.reset();
}

// Step 8. For 60 s the remaining quantities are re-posted every tick as
// reduce-only limit orders at the current prices (a maker exit); then the
// spread is closed at market. A refused market close is tried again after
// 1, 2, 4 … 30 s, the maker stage running meanwhile, and its failure is told
// once a minute. A broken spread's remaining leg goes to the market at once
// and only there.
net::awaitable<void> PairsTrader::_spread_chase(const TickSignal& tick) {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
  const double elapsed = tick.ts_now - close_start_ts;
  const bool market_only = exit_reason == kBrokenSpreadClose;

  if ((market_only || elapsed > kMakerStageSec) && _chase_retry.due(tick.ts_now)) {
    if (_chase_retry.failures() == 0 && !market_only)
      print(_stamp() + "[PAIRS EXIT] Chase timeout (" + fixed(elapsed, 0) + "s). Forcing Market exit.");
    std::string cancel_error;
    try {
      std::vector<net::awaitable<bool>> cancels;
      cancels.push_back(a.cancel_all());
      cancels.push_back(b.cancel_all());
      const auto outcomes = co_await all_together(std::move(cancels));
      rethrow_first(outcomes);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      cancel_error = e.what();
    } catch (const std::exception& e) {
      cancel_error = e.what();
    }
    if (!cancel_error.empty())
      print(_stamp() + "[PAIRS EXIT] Failed to cancel orders during emergency exit: " + cancel_error);

    const bool closed = co_await _execute_spread(0, tick.mark_a, tick.mark_b);
    if (!closed) {
      _chase_retry.failed(tick.ts_now);
      if (_chase_retry.notice.due("market close failed", tick.ts_now))
        print(_stamp() + "[PAIRS EXIT] Emergency close failed (network issue). Will retry.");
      co_return;
    }
    _chase_retry.reset();
    const double pnl = _estimate_pnl(tick.mark_a, tick.mark_b, true);
    _log_close(market_only ? exit_reason : exit_reason + " (TAKER_FALLBACK)", tick.mark_a, tick.mark_b, tick.z_score,
               pnl);
    _return_to_flat();
    co_return;
  }
  // Between two market attempts a naked leg gets no maker order.
  if (market_only) co_return;

  // Maker stage. The cancels are not guarded: an error leaves the tick and
  // the chase goes on at the next one.
  {
    std::vector<net::awaitable<bool>> cancels;
    cancels.push_back(a.cancel_all());
    cancels.push_back(b.cancel_all());
    const auto outcomes = co_await all_together(std::move(cancels));
    rethrow_first(outcomes);
  }

  // Legs that read flat are read again before the close is journaled.
  const LegPositions pos = co_await read_legs_flat_confirmed(a, b, clock());
  if (pos.error) {
    print(_stamp() + "[PAIRS EXIT] fetch_position failed during chase: " + pos.message);
    co_return;
  }

  const double size_a = signed_size_of(pos.a);
  const double size_b = signed_size_of(pos.b);
  if (is_flat(size_a) && is_flat(size_b)) {
    print(_stamp() + "[PAIRS EXIT] Successfully closed all positions via Maker Limits.");
    const double pnl = _estimate_pnl(tick.mark_a, tick.mark_b);
    _log_close(exit_reason, tick.mark_a, tick.mark_b, tick.z_score, pnl);
    _return_to_flat();
    co_return;
  }

  const PlaceOrderOptions maker{.reduce_only = true, .order_type = "limit", .post_only = true};
  std::vector<net::awaitable<int>> orders;
  if (!is_flat(size_a))
    orders.push_back(a.place_order(close_side(size_a), tick.mark_a, std::fabs(size_a), maker));
  if (!is_flat(size_b))
    orders.push_back(b.place_order(close_side(size_b), tick.mark_b, std::fabs(size_b), maker));
  // The answers are not read: a refused order is tried again at the next
  // tick's price, and the market takes over after 60 s.
  const auto outcomes = co_await all_together(std::move(orders));
  rethrow_first(outcomes);
}

}  // namespace orvane
