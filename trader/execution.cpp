// Order execution: the spread close and the resting entry. Both go through
// the per-symbol exchange adapters of the exchange manager; the two legs'
// orders and cancels are issued together and awaited together, position
// reads go one after the other, leg A first.

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/json_values.hpp"
#include "trader/leg_positions.hpp"
#include "trader/together.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using trader_detail::to_real;

constexpr auto kRest = 5s;          // the limit orders rest this long
constexpr auto kFillsSettle = 1s;   // before the real entry prices are read
constexpr double kFilled = 0.99;    // a leg at this share of its quantity counts as filled
constexpr double kDefaultMinQty = 0.001;  // when the market gives no minimum amount

// The amount truncated to the market's precision, back as a real.
double rounded_amount(const exchange::Client& client, const std::string& symbol, double amount) {
  const std::string text = client.amount_to_precision(symbol, amount);
  const auto value = parse_py_float(text);
  if (!value) throw std::invalid_argument("amount " + text + " is not a number");
  return *value;
}

net::awaitable<void> cancel_both(BinanceAdapter& a, BinanceAdapter& b) {
  std::vector<net::awaitable<bool>> cancels;
  cancels.push_back(a.cancel_all());
  cancels.push_back(b.cancel_all());
  const auto outcomes = co_await all_together(std::move(cancels));
  rethrow_first(outcomes);
}

}  // namespace

net::awaitable<bool> PairsTrader::_execute_spread(int direction, double mark_a, double mark_b) {
  if (direction != 0) co_return true;
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  const LegPositions pos = co_await read_leg_positions(a, b);
  if (pos.error) {
    print(_stamp() + "[EXEC] Failed to fetch position in emergency close: " + pos.message);
    co_return false;
  }
  const double size_a = signed_size_of(pos.a);
  const double size_b = signed_size_of(pos.b);
  if (size_a == 0.0 && size_b == 0.0) co_return true;

  std::vector<CloseOrder> sent;
  std::string send_error;
  try {
    sent = co_await _send_close_orders(size_a, size_b, mark_a, mark_b);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    send_error = e.what();
  } catch (const std::exception& e) {
    send_error = e.what();
  }
  if (!send_error.empty()) {
    print(_stamp() + "[EXEC] Failed to place market close orders: " + send_error);
    co_return false;
  }
  // A refused close order leaves its leg open: the close did not happen, and
  // the caller must try again rather than go flat.
  bool all_placed = true;
  for (const CloseOrder& order : sent) {
    if (order.answer == 1) continue;
    all_placed = false;
    print(_stamp() + "[EXEC] Market close order for " + *order.symbol + " was not placed; the leg stays open.");
  }
  co_return all_placed;
}

net::awaitable<void> PairsTrader::_execute_entry_resting(int direction, double mark_a, double mark_b) {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  const LegNotionals notional = _leg_notionals();
  double qty_a = notional.a / mark_a;
  double qty_b = notional.b / mark_b;
  // Rounded to the markets' precision, leg A first; an error ends the
  // rounding and the rest go out as they are (the client truncates them).
  try {
    qty_a = rounded_amount(*a.exchange, sym_a, qty_a);
    qty_b = rounded_amount(*b.exchange, sym_b, qty_b);
  } catch (const std::exception&) {
  }
  const std::string side_a = direction > 0 ? "buy" : "sell";
  const std::string side_b = direction > 0 ? "sell" : "buy";

  print(_stamp() + "[EXEC] Sending Post-Only Limit orders for " + sym_a + " and " + sym_b);
  const PlaceOrderOptions limit{.reduce_only = false, .order_type = "limit", .post_only = true};
  std::vector<net::awaitable<int>> entries;
  entries.push_back(a.place_order(side_a, mark_a, qty_a, limit));
  entries.push_back(b.place_order(side_b, mark_b, qty_b, limit));
  const auto placed = co_await all_together(std::move(entries));
  rethrow_first(placed);
  if (*placed[0].value == 0 || *placed[1].value == 0) {
    print(_stamp() + "[ERROR] Limit order placement failed. Attempting to cancel resting orders before aborting.");
    co_await cancel_both(a, b);
    throw std::runtime_error("Initial entry limit orders failed (RequestTimeout or network error)");
  }

  co_await clock().sleep(kRest);
  co_await cancel_both(a, b);

  const LegPositions pos = co_await read_leg_positions(a, b);
  if (pos.error) {
    print(_stamp() + "[EXEC] Reconcile fetch failed: " + pos.message);
    std::rethrow_exception(pos.error);
  }

  // A leg short of its quantity is completed at market, unless what is
  // missing is below the adapter's minimums.
  struct Leg {
    BinanceAdapter& adapter;
    const std::string& symbol;
    const std::string& side;
    double qty;
    double mark;
    double filled;
  };
  const Leg legs[] = {{a, sym_a, side_a, qty_a, mark_a, std::fabs(signed_size_of(pos.a))},
                      {b, sym_b, side_b, qty_b, mark_b, std::fabs(signed_size_of(pos.b))}};
  std::vector<net::awaitable<int>> top_ups;
  for (const Leg& leg : legs) {
    if (leg.filled >= kFilled * leg.qty) continue;
    const double remainder = leg.qty - leg.filled;
    const double remainder_notional = remainder * leg.mark;
    const double min_notional = leg.adapter.min_notional;
    const double min_qty = leg.adapter.min_qty.value_or(kDefaultMinQty);
    if (remainder_notional >= min_notional && remainder >= min_qty) {
      print(_stamp() + "[EXEC] " + leg.symbol + " partial fill. Taker fallback for " + fixed(remainder, 6));
      top_ups.push_back(leg.adapter.place_order(leg.side, leg.mark, remainder,
                                                PlaceOrderOptions{.reduce_only = false, .order_type = "market"}));
    } else {
      print(_stamp() + "[EXEC] " + leg.symbol + " dust (" + fixed(remainder_notional, 2) + " USD / " +
            fixed(remainder, 6) + " qty) below min \u2014 skipping.");
    }
  }
  if (!top_ups.empty()) {
    // Their answers are not read: a top-up the adapter could not place
    // leaves the leg short, and the entry stands.
    const auto sent = co_await all_together(std::move(top_ups));
    rethrow_first(sent);
  }

  co_await clock().sleep(kFillsSettle);
  std::string price_error;
  try {
    const std::optional<Json> fill_a = co_await a.fetch_position();
    const std::optional<Json> fill_b = co_await b.fetch_position();
    const auto entry_price = [](const std::optional<Json>& pos) -> double {
      if (!pos) return 0.0;
      const auto it = pos->find("entryPrice");
      return it == pos->end() ? 0.0 : to_real(*it);
    };
    // One leg after the other: a price that does not read leaves the legs
    // not yet replaced at the signal's marks.
    if (const double price = entry_price(fill_a); price > 0.0) entry_mark_a = price;
    if (const double price = entry_price(fill_b); price > 0.0) entry_mark_b = price;
    print(_stamp() + "[EXEC] Real fills: " + sym_a + "=" + money(entry_mark_a) + " | " + sym_b + "=" +
          money(entry_mark_b));
    _save_entry_state();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    price_error = e.what();
  } catch (const std::exception& e) {
    price_error = e.what();
  }
  if (!price_error.empty()) print(_stamp() + "[WARN] Could not fetch real fill prices: " + price_error);
}

}  // namespace orvane
