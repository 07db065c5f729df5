#pragma once
// What the trader holds: the signed quantities of its spread's two legs as a
// read of the exchange confirmed them after the entry (or after a
// rebalance), kept in the entry-state file so that a restart holds the same.
// The PnL estimate and the stop loss value them, the 60-s position check
// compares fresh reads with them, the shutdown and the exits ask them; no
// step keeps a copy of its own. A spread adopted from a file written before
// they were kept holds none: it is valued and checked as before.
//
// With them, the rule for how far a leg may stand from its quantity: dust is
// judged against the leg itself, never against the exchange's minimum.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trader/leg_positions.hpp"

namespace orvane {

// A leg within this share of its quantity stands at it: what is missing (or
// over) by no more than this is dust.
inline constexpr double kDustShare = 0.05;

struct HeldLegs {
  // The quantities; nothing when not known.
  std::optional<LegQuantities> qty;
  // An entry's orders are out and `qty` is what it aims for; its fills are
  // not confirmed yet (a trader ended now leaves this for the next start).
  bool pending = false;
  // While pending: the client order ids of the entry's opening orders on
  // each leg (its limit order, then any top-up), each kept before it goes
  // out. What they executed is what the leg holds; a position read, which
  // can trail a fill, is measured against it.
  std::vector<std::string> orders_a, orders_b;
  // While pending: what a confirmed read last showed the legs hold (not
  // kept on disk), which the risk exits value.
  std::optional<LegQuantities> seen;

  // Quantities a read confirmed.
  bool confirmed() const { return qty.has_value() && !pending; }
  void plan(LegQuantities aim) {
    qty = aim;
    pending = true;
    orders_a.clear();
    orders_b.clear();
    seen.reset();
  }
  void confirm(LegQuantities held) {
    qty = held;
    pending = false;
    orders_a.clear();
    orders_b.clear();
    seen.reset();
  }
  void clear() {
    qty.reset();
    pending = false;
    orders_a.clear();
    orders_b.clear();
    seen.reset();
  }

  // The optional keys of the entry-state file, after the older ones: "qty_a"
  // and "qty_b" (signed), "entry_pending" true while pending and then the
  // lists "orders_a" and "orders_b" of the entry's client order ids.
  void write_keys(nlohmann::ordered_json& state) const;
  // From an entry-state file; one without the keys holds nothing known and
  // is not pending. Throws std::invalid_argument for a value that does not
  // read, or for one quantity without the other.
  static HeldLegs read_keys(const nlohmann::ordered_json& state);
};

// What a leg holds as a share of its quantity: 1 at it, 0 flat, below 0 on
// the other side.
double share_of(double held, double qty);
// Each leg within dust of its quantity.
bool at_quantities(LegQuantities qty, LegQuantities held);
// Both legs on their own side, at the same share of their quantities within
// dust: a hedged spread, perhaps a smaller one.
bool at_hedge(LegQuantities qty, LegQuantities held);
// What to take off each leg (unsigned; 0 for none) with a reduce-only order
// so that both stand at the smaller of their two shares, never above their
// quantities. Meaningful for legs on their own side.
LegQuantities hedge_reductions(LegQuantities qty, LegQuantities held);
// `held` once the reductions are taken off, each towards flat.
LegQuantities after_reductions(LegQuantities held, LegQuantities reductions);

}  // namespace orvane
