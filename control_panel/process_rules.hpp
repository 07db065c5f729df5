#pragma once
// The decisions of process control as plain functions, so they are tested
// without a window: what the start/stop button does, which market order
// closes one position record, and the texts the start and the close print.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/markets.hpp"

namespace orvane::control_panel {

// What the start/stop button does: start when this window runs no workers,
// otherwise stop, asking first while the trader reports an open spread.
enum class ToggleAction { start, stop, ask_active_trade };
ToggleAction toggle_action(bool running, const std::string& live_status);

// The market order that closes one position record of the account.
struct CloseOrder {
  std::string symbol;
  std::string side;  // "buy" for a short position, "sell" for a long one
  double amount = 0.0;
};

// Nothing for a record of size 0. Throws std::invalid_argument for a size
// that does not read as a number (the trader's own rule: exchange::signed_size).
std::optional<CloseOrder> close_order_for(const exchange::Json& record);

// "Force closing <size> of <symbol> (<side>)", the size in its shortest
// round-trip form.
std::string force_closing_line(const CloseOrder& order);

// "Cancelled <n> open order(s) on <symbols>" (joined by ", "), then
// `problems` (each "; ..."), then ".".
std::string cancelled_orders_line(std::size_t count, const std::vector<std::string>& symbols,
                                  const std::string& problems = "");

}  // namespace orvane::control_panel
