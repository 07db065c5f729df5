// Leg notionals, the PnL estimate of the open spread and the signed size of
// a position record: one rule each, used wherever the trader sizes or values
// its spread.

#include <cmath>

#include "exchange/records.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

// Fixed fee rates of the estimate, not the ones the adapter reads.
constexpr double kMakerFee = 0.0002;
constexpr double kTakerFee = 0.0004;

}  // namespace

LegNotionals leg_notionals(double notional_per_leg, double hedge_ratio) {
  if (hedge_ratio < 1.0) return {notional_per_leg, notional_per_leg / hedge_ratio};
  return {notional_per_leg * hedge_ratio, notional_per_leg};
}

double PairsTrader::_estimate_pnl(double mark_a, double mark_b, bool taker_exit) const {
  if (!open_position || entry_mark_a <= 0.0 || entry_mark_b <= 0.0) return 0.0;
  double gross = 0.0;
  double total = 0.0;
  if (held_legs.pending && !held_legs.seen) {
    // An entry whose fills no read has shown yet holds nothing known.
    return 0.0;
  }
  if (held_legs.confirmed() || held_legs.pending) {
    // What the exchange holds, not what the notional asked for (0.002 BTC
    // is held where 160 USDT would buy 0.00268): signed, so each leg's side
    // is in its quantity. An entry not settled yet: what a read showed.
    const LegQuantities q = held_legs.pending ? *held_legs.seen : *held_legs.qty;
    gross = (mark_a - entry_mark_a) * q.a + (mark_b - entry_mark_b) * q.b;
    total = std::fabs(q.a) * entry_mark_a + std::fabs(q.b) * entry_mark_b;
  } else {
    // A spread adopted without its quantities: from the notionals and the
    // entry prices.
    const LegNotionals notional = _leg_notionals();
    const double qty_a = notional.a / entry_mark_a;
    const double qty_b = notional.b / entry_mark_b;
    gross = position_direction > 0 ? (mark_a - entry_mark_a) * qty_a + (entry_mark_b - mark_b) * qty_b
                                   : (entry_mark_a - mark_a) * qty_a + (mark_b - entry_mark_b) * qty_b;
    total = notional.a + notional.b;
  }
  const double entry_fee = total * kMakerFee;
  const double exit_fee = total * (taker_exit ? kTakerFee : kMakerFee);
  return gross - entry_fee - exit_fee;
}

double PairsTrader::_parse_position_amt(const nlohmann::ordered_json* pos) {
  // The rule lives with the position record, shared with the window's
  // close of all positions.
  return exchange::signed_size(pos);
}

}  // namespace orvane
