#pragma once
// What every step that acts on the legs needs: a leg's signed size, both
// legs' positions read in one go (and read again to confirm what an order
// did), and a leg's orders cancelled for certain.

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "infrastructure/exchange_adapter.hpp"
#include "platform/clock.hpp"

namespace orvane {

// Signed size of a position record (+ long, − short); 0 without one.
double signed_size_of(const std::optional<nlohmann::ordered_json>& pos);

// A leg below this size holds nothing.
inline constexpr double kFlatSize = 1e-06;
inline bool is_flat(double size) { return std::fabs(size) < kFlatSize; }

// Signed contract quantities of the two legs (+ long, − short).
struct LegQuantities {
  double a = 0.0;
  double b = 0.0;
  bool flat() const { return is_flat(a) && is_flat(b); }
  bool operator==(const LegQuantities&) const = default;
};

// "A and B": the symbols of a set of legs, for a line.
std::string joined_symbols(const std::set<std::string>& symbols);

// "A holds 0.002 and B holds -0.106" for the legs that are not flat, with
// `verb` between symbol and size.
std::string what_legs_hold(const std::string& sym_a, const std::string& sym_b, LegQuantities q,
                           const std::string& verb);

struct LegPositions {
  std::optional<nlohmann::ordered_json> a, b;
  // Set when a read failed (the records then say nothing): the error, its
  // text and its short type name.
  std::exception_ptr error;
  std::string message;
  std::string type_name;
  // The signed sizes of a read that succeeded.
  LegQuantities sizes() const { return {signed_size_of(a), signed_size_of(b)}; }
  // Of read_legs_confirmed: the read showed what the orders executed; it
  // showed what the read before it showed.
  bool shows_expected = false;
  bool repeated = false;
};

// Leg A's position record, then leg B's. A failed read is answered in
// `error`; a cancellation is not caught.
boost::asio::awaitable<LegPositions> read_leg_positions(BinanceAdapter& a, BinanceAdapter& b);

// The pause before a read that confirms an order action: time for the
// exchange to carry the order out (an accepted order is not yet a position).
inline constexpr std::chrono::seconds kSettle{1};

// The confirming read after an order action: `settle` first, then both legs;
// a read that fails is tried again on the trader's back-off (1, 2, 4 … s) up
// to `reads` reads in all. The last read's answer, its error set when every
// read failed. A cancellation is not caught.
boost::asio::awaitable<LegPositions> read_legs_after(BinanceAdapter& a, BinanceAdapter& b, Clock& clock,
                                                     int reads = 1, Clock::duration settle = kSettle);

// Both legs read as read_legs_after reads them (no pause first, unless
// `settle`); legs that read flat are read once more after kSettle, and that
// read answers. One answer with no position at all may be a moment's (an
// empty list), and flat legs decide a close or a full top-up.
boost::asio::awaitable<LegPositions> read_legs_flat_confirmed(BinanceAdapter& a, BinanceAdapter& b, Clock& clock,
                                                              int reads = 1,
                                                              Clock::duration settle = Clock::duration::zero());

// A read is a moment's answer: the position endpoint can trail a fill. Both
// legs read (`settle` first) until a read is confirmed: it shows `expected`
// (what the orders themselves executed, each leg within kFlatSize), or,
// without `expected`, the same as the read before it. A read that fails or
// is not confirmed is followed by another on the back-off (1, 2, 4 … s), up
// to `reads` reads. The last read answers, with `shows_expected` and
// `repeated` as it stands; its error set when every read failed. A
// cancellation is not caught.
boost::asio::awaitable<LegPositions> read_legs_confirmed(BinanceAdapter& a, BinanceAdapter& b, Clock& clock,
                                                         std::optional<LegQuantities> expected, int reads,
                                                         Clock::duration settle = Clock::duration::zero());

// Cancels every open order of the leg and answers whether none is left: the
// exchange confirmed the cancel, or confirmed a second one, or the leg's
// open orders read back empty. A cancellation is not caught.
boost::asio::awaitable<bool> cancel_confirmed(BinanceAdapter& leg);

}  // namespace orvane
