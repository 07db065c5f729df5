/*
 * Plain decisions and texts that hold no state. The panic close calls close_order_for twice on
 * each record, first to learn whose resting orders to cancel and then to build the order it sends,
 * so both calls must give the same result.
 */
#include "control_panel/process_rules.hpp"

#include <cmath>

#include "exchange/records.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane::control_panel {

ToggleAction toggle_action(bool running, const std::string& live_status) {
  if (!running) return ToggleAction::start;
  if (live_status.find("IN SPREAD") != std::string::npos) return ToggleAction::ask_active_trade;
  return ToggleAction::stop;
}

std::optional<CloseOrder> close_order_for(const exchange::Json& record) {
  const double size = exchange::signed_size(record);
  // The negated test also turns a NaN size into nothing to close.
  if (!(std::fabs(size) > 0.0)) return std::nullopt;
  CloseOrder order;
  if (const auto it = record.find("symbol"); it != record.end())
    order.symbol = it->is_string() ? it->get<std::string>() : it->dump();
  // The side opposes the position: a size of -0.5 gives "buy" with amount 0.5.
  order.side = size < 0 ? "buy" : "sell";
  order.amount = std::fabs(size);
  return order;
}

std::string force_closing_line(const CloseOrder& order) {
  return "Force closing " + py_repr(order.amount) + " of " + order.symbol + " (" + order.side + ")";
}

std::string cancelled_orders_line(std::size_t count, const std::vector<std::string>& symbols,
                                  const std::string& problems) {
  std::string line = "Cancelled " + std::to_string(count) + (count == 1 ? " open order" : " open orders");
  for (std::size_t i = 0; i < symbols.size(); ++i) line += (i == 0 ? " on " : ", ") + symbols[i];
  return line + problems + ".";
}

}  // namespace orvane::control_panel
