#include "control_panel/process_rules.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "exchange/records.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane::control_panel {
namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void describe(const std::exception_ptr& error, std::string& out) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += '\n';
    out += demangled(typeid(e));
    out += ": ";
    out += e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe(std::current_exception(), out);
    }
  } catch (...) {
    out += "\nunknown error";
  }
}

}  // namespace

ToggleAction toggle_action(bool running, const std::string& live_status) {
  if (!running) return ToggleAction::start;
  if (live_status.find("IN SPREAD") != std::string::npos) return ToggleAction::ask_active_trade;
  return ToggleAction::stop;
}

std::optional<CloseOrder> close_order_for(const exchange::Json& record) {
  const double size = exchange::signed_size(record);
  if (!(std::fabs(size) > 0.0)) return std::nullopt;
  CloseOrder order;
  if (const auto it = record.find("symbol"); it != record.end())
    order.symbol = it->is_string() ? it->get<std::string>() : it->dump();
  order.side = size < 0 ? "buy" : "sell";
  order.amount = std::fabs(size);
  return order;
}

std::string force_closing_line(const CloseOrder& order) {
  return "Force closing " + py_repr(order.amount) + " of " + order.symbol + " (" + order.side + ")";
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_trace(const std::exception_ptr& error, std::string_view where) {
  std::string out = "Traceback (most recent call last):\n  in ";
  out += where;
  describe(error, out);
  return out;
}

}  // namespace orvane::control_panel
