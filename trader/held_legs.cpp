/*
 * Turns the held quantities of a two-leg spread into state keys and back, and measures how far the
 * legs stand from their quantities. The checks and the reductions all work on signed shares from
 * share_of, so legs of different size and side compare directly. The result of hedge_reductions is
 * meant to be fed to after_reductions.
 */
#include "trader/held_legs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "trader/json_values.hpp"

namespace orvane {

using trader_detail::shown_value;
using trader_detail::to_finite_real;

void HeldLegs::write_keys(nlohmann::ordered_json& state) const {
  if (!qty) return;
  state["qty_a"] = qty->a;
  state["qty_b"] = qty->b;
  if (!pending) return;
  state["entry_pending"] = true;
  if (!orders_a.empty() || !orders_b.empty()) {
    state["orders_a"] = orders_a;
    state["orders_b"] = orders_b;
  }
}

HeldLegs HeldLegs::read_keys(const nlohmann::ordered_json& state) {
  HeldLegs held;
  const bool has_a = state.contains("qty_a");
  const bool has_b = state.contains("qty_b");
  if (has_a != has_b) throw std::invalid_argument(std::string("'") + (has_a ? "qty_b" : "qty_a") + "'");
  if (has_a) {
    held.qty = LegQuantities{to_finite_real(state["qty_a"], "qty_a"), to_finite_real(state["qty_b"], "qty_b")};
  }
  if (state.contains("entry_pending")) {
    const auto& flag = state["entry_pending"];
    if (!flag.is_boolean())
      throw std::invalid_argument("entry_pending " + shown_value(flag) + " is not true or false");
    // A flag without quantities is dropped, so a pending result always has its aim.
    held.pending = flag.get<bool>() && held.qty.has_value();
  }
  const auto ids = [&](const char* key) {
    std::vector<std::string> out;
    const auto it = state.find(key);
    if (it == state.end()) return out;
    if (!it->is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    for (const auto& id : *it) {
      if (!id.is_string()) throw std::invalid_argument(std::string(key) + " holds a value that is not an order id");
      out.push_back(id.get<std::string>());
    }
    return out;
  };
  // Order lists are read only while pending; otherwise even a malformed list passes unnoticed.
  if (held.pending) {
    held.orders_a = ids("orders_a");
    held.orders_b = ids("orders_b");
  }
  return held;
}

// Signs cancel: -2 held of -4 gives 0.5. A flat quantity gives 0 instead of a division by zero, so
// at_quantities is false for it.
double share_of(double held, double qty) { return is_flat(qty) ? 0.0 : held / qty; }

bool at_quantities(LegQuantities qty, LegQuantities held) {
  return std::fabs(share_of(held.a, qty.a) - 1.0) <= kDustShare &&
         std::fabs(share_of(held.b, qty.b) - 1.0) <= kDustShare;
}

bool at_hedge(LegQuantities qty, LegQuantities held) {
  if (is_flat(held.a) || is_flat(held.b)) return false;
  const double a = share_of(held.a, qty.a);
  const double b = share_of(held.b, qty.b);
  if (a <= 0.0 || b <= 0.0) return false;
  // The tolerance scales with the larger share: 0.50 against 0.52 passes, as 0.02 is within 0.026.
  return std::fabs(a - b) <= kDustShare * std::max(a, b);
}

LegQuantities hedge_reductions(LegQuantities qty, LegQuantities held) {
  // With quantities 10 and -20 and 10 and -15 held, the shares are 1 and 0.75, so 2.5 comes off
  // the first leg and nothing off the second. A leg on the wrong side makes the target 0, which
  // takes both legs flat.
  const double target = std::clamp(std::min(share_of(held.a, qty.a), share_of(held.b, qty.b)), 0.0, 1.0);
  return {std::max(0.0, std::fabs(held.a) - target * std::fabs(qty.a)),
          std::max(0.0, std::fabs(held.b) - target * std::fabs(qty.b))};
}

LegQuantities after_reductions(LegQuantities held, LegQuantities reductions) {
  const auto reduce = [](double size, double by) {
    // Stopping at zero keeps an oversized reduction from flipping the leg's side.
    const double left = std::max(0.0, std::fabs(size) - by);
    return size < 0.0 ? -left : left;
  };
  return {reduce(held.a, reductions.a), reduce(held.b, reductions.b)};
}

}  // namespace orvane
