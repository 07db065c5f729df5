#pragma once
// What every step that acts on the legs needs: a leg's signed size, both
// legs' positions read in one go, and a leg's orders cancelled for certain.

#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "infrastructure/exchange_adapter.hpp"

namespace orvane {

// Signed size of a position record (+ long, − short); 0 without one.
double signed_size_of(const std::optional<nlohmann::ordered_json>& pos);

// A leg below this size holds nothing.
inline constexpr double kFlatSize = 1e-06;
inline bool is_flat(double size) { return std::fabs(size) < kFlatSize; }

struct LegPositions {
  std::optional<nlohmann::ordered_json> a, b;
  // Set when a read failed (the records then say nothing): the error, its
  // text and its short type name.
  std::exception_ptr error;
  std::string message;
  std::string type_name;
};

// Leg A's position record, then leg B's. A failed read is answered in
// `error`; a cancellation is not caught.
boost::asio::awaitable<LegPositions> read_leg_positions(BinanceAdapter& a, BinanceAdapter& b);

// Cancels every open order of the leg and answers whether none is left: the
// exchange confirmed the cancel, or confirmed a second one, or the leg's
// open orders read back empty. A cancellation is not caught.
boost::asio::awaitable<bool> cancel_confirmed(BinanceAdapter& leg);

}  // namespace orvane
