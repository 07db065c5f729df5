// Order execution: the spread close and the resting entry. Both go through
// the per-symbol exchange adapters of the exchange manager; the two legs'
// orders and cancels are issued together and awaited together, position
// reads go one after the other, leg A first.

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "infrastructure/error_report.hpp"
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
constexpr double kFilled = 0.99;    // a leg at this share of its quantity counts as filled
constexpr int kConfirmReads = 5;    // a read of the fills, tried again after 1, 2, 4 and 8 s

// The amount truncated to the market's precision, back as a real.
double rounded_amount(const exchange::Client& client, const std::string& symbol, double amount) {
  const std::string text = client.amount_to_precision(symbol, amount);
  const auto value = parse_py_float(text);
  if (!value) throw std::invalid_argument("amount " + text + " is not a number");
  return *value;
}

// Why a leg's entry order cannot go out: the reason without its numbers
// (for the notice) and with them (for the line).
struct LegRefusal {
  std::string key;
  std::string text;
};

// Sizes one leg at its entry price, rounded to its market, and holds it to
// the adapter's order minimums: below them the adapter skips the order (the
// notional) or the exchange refuses it (the quantity) while the other leg's
// went out.
std::optional<LegRefusal> size_leg(const BinanceAdapter& leg, double mark, double notional, double& qty) {
  const double wanted = notional / mark;
  try {
    qty = rounded_amount(*leg.exchange, leg.symbol, wanted);
  } catch (const std::exception&) {
    return LegRefusal{leg.symbol + " step",
                      leg.symbol + ": " + py_repr(wanted) + " contracts round to nothing at the market's step"};
  }
  if (qty < leg.min_order_qty())
    return LegRefusal{leg.symbol + " min qty", leg.symbol + ": " + py_repr(qty) +
                                                   " contracts are below the minimum quantity of " +
                                                   py_repr(leg.min_order_qty())};
  if (qty * mark < leg.min_notional)
    return LegRefusal{leg.symbol + " min notional",
                      leg.symbol + ": " + py_repr(qty) + " contracts at " + money(mark) + " are " +
                          fixed(qty * mark, 2) + " USDT, below the minimum notional of " +
                          py_repr(leg.min_notional) + " USDT"};
  return std::nullopt;
}

}  // namespace

net::awaitable<bool> PairsTrader::_execute_spread(int direction, double mark_a, double mark_b) {
  if (direction != 0) co_return true;
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  // Legs that read flat are read again before the close counts as done.
  const LegPositions pos = co_await read_legs_flat_confirmed(a, b, clock());
  if (pos.error) {
    print(_stamp() + "[EXEC] Failed to fetch position in emergency close: " + pos.message);
    co_return false;
  }
  const double size_a = signed_size_of(pos.a);
  const double size_b = signed_size_of(pos.b);
  if (size_a == 0.0 && size_b == 0.0) {
    // Nothing to close; what the spread left resting goes all the same.
    co_await _cancel_both_confirmed();
    co_return true;
  }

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
  // A refused close order may leave its leg open, or find it flat already
  // (closed by a resting limit, or by hand, since the read: the exchange
  // refuses to reduce a flat leg). The read that confirms the close decides;
  // the refusals are told when it does not show both legs flat.
  std::vector<std::string> refused;
  for (const CloseOrder& order : sent)
    if (order.answer != 1)
      refused.push_back("[EXEC] Market close order for " + *order.symbol + " was not placed; the leg stays open.");
  const bool closed = co_await _confirm_closed(std::move(refused));
  co_return closed;
}

void PairsTrader::_tell_close_failure(const std::vector<std::string>& lines) {
  std::string reason;
  for (const std::string& line : lines) reason += line;
  if (!_close_notice.due(reason, clock().wall())) return;
  for (const std::string& line : lines) print(_stamp() + line);
}

net::awaitable<bool> PairsTrader::_confirm_closed(std::vector<std::string> failures) {
  // Accepted is not filled: a market order can expire unexecuted (no
  // liquidity, price protection). The close is done when a read shortly
  // after shows both legs flat.
  const LegPositions after = co_await read_legs_after(exchange_manager.get_adapter(sym_a),
                                                      exchange_manager.get_adapter(sym_b), clock());
  const bool flat = !after.error && after.sizes().flat();
  // The orders' own failures say what went wrong, when there are any.
  if (!flat && failures.empty()) {
    if (after.error)
      failures.push_back("[EXEC] Close not confirmed: the positions could not be read (" + after.message + ").");
    else
      failures.push_back("[EXEC] Close not confirmed: " + what_legs_hold(sym_a, sym_b, after.sizes(), "still holds") +
                         " after the market close.");
  }
  if (!flat) {
    _tell_close_failure(failures);
    co_return false;
  }
  // The chase's reduce-only limits, or an entry's order, would otherwise
  // outlive the spread and trade into the next one.
  co_await _cancel_both_confirmed();
  co_return true;
}

net::awaitable<void> PairsTrader::_abandon_entry(double mark_a, double mark_b) {
  // At once, not at the next orphan check: a lone leg is unhedged exposure.
  print(_stamp() + "[EXEC] Entry abandoned: cancelling both legs' orders and closing whatever filled.");
  co_await _cancel_both_confirmed();
  // Named first: GCC 12 can lay out a co_await in an if condition wrongly.
  const bool closed = co_await _execute_spread(0, mark_a, mark_b);
  if (!closed)
    print(_stamp() + "[EXEC] What filled could not be closed now; the orphan check closes it within 60 s.");
}

net::awaitable<bool> PairsTrader::_cancel_both_confirmed() {
  std::vector<net::awaitable<bool>> cancels;
  cancels.push_back(cancel_confirmed(exchange_manager.get_adapter(sym_a)));
  cancels.push_back(cancel_confirmed(exchange_manager.get_adapter(sym_b)));
  const auto outcomes = co_await all_together(std::move(cancels));
  rethrow_first(outcomes);
  bool all = true;
  const std::string* const legs[] = {&sym_a, &sym_b};
  for (std::size_t i = 0; i < 2; ++i) {
    if (*outcomes[i].value) {
      _stale_order_legs.erase(*legs[i]);
      continue;
    }
    all = false;
    // Told when the leg becomes doubtful, not again at every later cancel.
    if (_stale_order_legs.insert(*legs[i]).second)
      print(_stamp() + "[EXEC] Cancel of " + *legs[i] + " not confirmed: an order may still rest there.");
  }
  co_return all;
}

net::awaitable<EntryPlan> PairsTrader::_plan_entry(double mark_a, double mark_b) {
  EntryPlan plan;
  const auto refused = [&plan](std::string key, std::string text, bool after_read = false) {
    plan.refusal_key = std::move(key);
    plan.refusal = std::move(text);
    plan.refused_after_read = after_read;
    return plan;
  };
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  // An order that may still rest from an earlier entry could fill next to
  // this one: nothing goes out until the 60-s checks have cancelled it.
  if (!_stale_order_legs.empty())
    co_return refused("stale orders", "an order may still rest on " + joined_symbols(_stale_order_legs) +
                                          " (its cancel was not confirmed)");

  // Both legs sized and checked before anything goes out.
  const LegNotionals notional = _leg_notionals();
  struct Leg {
    BinanceAdapter& adapter;
    double mark;
    double notional;
    double& qty;
  };
  Leg legs[] = {{a, mark_a, notional.a, plan.qty_a}, {b, mark_b, notional.b, plan.qty_b}};
  for (Leg& leg : legs) {
    std::string failure;
    try {
      // The markets and the leg's minimums, as its first order loads them.
      co_await leg.adapter.init();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      co_return refused(leg.adapter.symbol + " markets",
                        leg.adapter.symbol + ": the markets could not be loaded (" + failure + ")", true);
    if (const auto refusal = size_leg(leg.adapter, leg.mark, leg.notional, leg.qty))
      co_return refused(refusal->key, refusal->text);
  }

  // One read of both legs: the entry starts only on flat legs, so that all
  // it finds on them afterwards is its own fills.
  const LegPositions pos = co_await read_leg_positions(a, b);
  if (pos.error)
    co_return refused("positions", "the legs' positions could not be read (" + pos.message + ")", true);
  if (const LegQuantities held = pos.sizes(); !held.flat())
    co_return refused("not flat",
                      what_legs_hold(sym_a, sym_b, held, "holds") + " on the exchange; an entry starts only on flat legs",
                      true);
  co_return plan;
}

net::awaitable<void> PairsTrader::_execute_entry_resting(int direction, double mark_a, double mark_b) {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  EntryPlan plan;
  if (_entry_plan) {
    plan = std::move(*_entry_plan);
    _entry_plan.reset();
  } else {
    plan = co_await _plan_entry(mark_a, mark_b);
  }
  if (!plan.ok()) throw std::runtime_error("Entry not sent: " + plan.refusal);
  // On disk as pending, with the orders' ids, before anything goes out: a
  // trader ended from here on leaves a state that the next start settles
  // against what those orders executed, whatever a position read that
  // trails the fills shows.
  const LegQuantities aim = plan.aim(direction);
  held_legs.plan(aim);
  held_legs.orders_a = {a.new_client_order_id()};
  held_legs.orders_b = {b.new_client_order_id()};
  _save_entry_state();
  const std::string side_a = direction > 0 ? "buy" : "sell";
  const std::string side_b = direction > 0 ? "sell" : "buy";

  print(_stamp() + "[EXEC] Sending Post-Only Limit orders for " + sym_a + " and " + sym_b);
  const PlaceOrderOptions limit{.reduce_only = false, .order_type = "limit", .post_only = true};
  std::vector<net::awaitable<int>> entries;
  entries.push_back(a.place_order(side_a, mark_a, plan.qty_a, limit, held_legs.orders_a.front()));
  entries.push_back(b.place_order(side_b, mark_b, plan.qty_b, limit, held_legs.orders_b.front()));
  const auto placed = co_await all_together(std::move(entries));
  rethrow_first(placed);
  if (*placed[0].value == 0 || *placed[1].value == 0) {
    print(_stamp() + "[ERROR] Limit order placement failed. Attempting to cancel resting orders before aborting.");
    co_await _abandon_entry(mark_a, mark_b);
    throw std::runtime_error("Initial entry limit orders failed (RequestTimeout or network error)");
  }

  // From here on whatever goes wrong leaves orders or fills behind: the entry
  // is given up and cleaned up before its error reaches the caller.
  std::exception_ptr failure;
  try {
    co_await clock().sleep(kRest);
    // Nothing is topped up next to an order that may still rest: should it
    // fill later, the leg would be doubled.
    const bool cancelled = co_await _cancel_both_confirmed();
    if (!cancelled)
      throw std::runtime_error("the cancel of " + joined_symbols(_stale_order_legs) + " was not confirmed");
    co_await _complete_entry(aim, mark_a, mark_b);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await _abandon_entry(mark_a, mark_b);
    std::rethrow_exception(failure);
  }
}

net::awaitable<PairsTrader::Executed> PairsTrader::_executed_by(BinanceAdapter& leg, std::vector<std::string> ids) {
  Executed out{0.0, {}};
  for (const std::string& id : ids) {
    std::optional<Json> order;
    std::string error;
    try {
      order = co_await leg.fetch_order(id);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) co_return Executed{std::nullopt, leg.symbol + ": " + error};
    // An order the exchange does not know never arrived: it executed
    // nothing.
    if (!order) continue;
    const auto status = order->find("status");
    if (status != order->end() && *status == "open")
      co_return Executed{std::nullopt, leg.symbol + ": an order still rests"};
    const auto filled = order->find("filled");
    if (filled == order->end() || !filled->is_number() || !std::isfinite(filled->get<double>()))
      co_return Executed{std::nullopt, leg.symbol + ": an order does not say what it executed"};
    out.qty = *out.qty + filled->get<double>();
  }
  co_return out;
}

net::awaitable<std::optional<LegQuantities>> PairsTrader::_entry_executed(LegQuantities aim) {
  if (held_legs.orders_a.empty() || held_legs.orders_b.empty()) co_return std::nullopt;
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
  RetryPacing pacing;
  std::string error;
  for (int attempt = 0; attempt < kConfirmReads; ++attempt) {
    if (attempt > 0) co_await clock().sleep_seconds(pacing.failed(clock().steady_seconds()));
    const Executed done_a = co_await _executed_by(a, held_legs.orders_a);
    if (!done_a.qty) {
      error = done_a.error;
      continue;
    }
    const Executed done_b = co_await _executed_by(b, held_legs.orders_b);
    if (!done_b.qty) {
      error = done_b.error;
      continue;
    }
    co_return LegQuantities{aim.a > 0.0 ? *done_a.qty : -*done_a.qty, aim.b > 0.0 ? *done_b.qty : -*done_b.qty};
  }
  print(_stamp() + "[EXEC] What the entry's orders executed could not be read (" + error + ").");
  co_return std::nullopt;
}

std::string PairsTrader::_legs_text(LegQuantities q) const {
  return sym_a + " " + py_repr(q.a) + ", " + sym_b + " " + py_repr(q.b);
}

net::awaitable<void> PairsTrader::_complete_entry(LegQuantities aim, double mark_a, double mark_b) {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);

  // What the entry's own orders executed does not trail the fills; a
  // position read can. The legs are read until they show it (or, where it
  // is not known, until a second read says the same).
  const std::optional<LegQuantities> executed = co_await _entry_executed(aim);
  const LegPositions pos = co_await read_legs_confirmed(a, b, clock(), executed, kConfirmReads);
  if (pos.error) {
    print(_stamp() + "[EXEC] Reconcile fetch failed: " + pos.message);
    std::rethrow_exception(pos.error);
  }

  // Fills are what each leg's orders executed (the plan found both legs
  // flat). A leg short of its quantity is completed at market, unless what
  // is missing is dust against the leg itself; a remainder that is more
  // than dust but below the exchange's minimums cannot be topped up, and the
  // legs are brought to one hedge below.
  struct Leg {
    BinanceAdapter& adapter;
    const std::string& symbol;
    double aim;  // signed
    double mark;
    std::vector<std::string>& orders;
    double qty() const { return std::fabs(aim); }
    const char* side() const { return aim > 0.0 ? "buy" : "sell"; }
    double filled(double size) const { return aim > 0.0 ? size : -size; }
    bool tradable(double remainder) const {
      return remainder * mark >= adapter.min_notional && remainder >= adapter.min_order_qty();
    }
  };
  const Leg legs[] = {{a, sym_a, aim.a, mark_a, held_legs.orders_a}, {b, sym_b, aim.b, mark_b, held_legs.orders_b}};
  struct TopUp {
    const Leg* leg;
    double qty;
    std::string id;
  };
  std::vector<TopUp> top_ups;
  if (pos.shows_expected) {
    const double filled_now[] = {legs[0].filled(executed->a), legs[1].filled(executed->b)};
    for (std::size_t i = 0; i < 2; ++i) {
      const Leg& leg = legs[i];
      if (filled_now[i] >= kFilled * leg.qty()) continue;
      const double remainder = leg.qty() - filled_now[i];
      if (remainder <= kDustShare * leg.qty()) {
        print(_stamp() + "[EXEC] " + leg.symbol + " dust (" + fixed(remainder * leg.mark, 2) + " USD / " +
              fixed(remainder, 6) + " qty) below min \u2014 skipping.");
      } else if (leg.tradable(remainder)) {
        print(_stamp() + "[EXEC] " + leg.symbol + " partial fill. Taker fallback for " + fixed(remainder, 6));
        top_ups.push_back({&leg, remainder, leg.adapter.new_client_order_id()});
        leg.orders.push_back(top_ups.back().id);
      } else {
        print(_stamp() + "[EXEC] " + leg.symbol + " short by " + fixed(remainder, 6) + " (" +
              fixed(remainder * leg.mark, 2) + " USD), below the exchange minimum: no top-up.");
      }
    }
  } else if (executed) {
    // The only opening order after the limits is never sized from a read
    // that the orders do not confirm.
    print(_stamp() + "[EXEC] The positions (" + _legs_text(pos.sizes()) + ") do not show what the entry's orders " +
          "executed (" + _legs_text(*executed) + "): nothing is topped up.");
  } else {
    print(_stamp() + "[EXEC] What the entry's orders executed is not known: nothing is topped up on a position "
                     "read alone.");
  }

  LegPositions confirmed = pos;
  if (!top_ups.empty()) {
    // Their ids on disk before they go out: a restart asks what they did.
    _save_entry_state();
    std::vector<net::awaitable<int>> orders;
    for (const TopUp& t : top_ups)
      orders.push_back(t.leg->adapter.place_order(t.leg->side(), t.leg->mark, t.qty,
                                                  PlaceOrderOptions{.reduce_only = false, .order_type = "market"},
                                                  t.id));
    // A top-up the adapter could not place shows in what it executed.
    const auto sent = co_await all_together(std::move(orders));
    rethrow_first(sent);
    // The fills as the exchange holds them: nothing is kept or journaled
    // before a read confirms them.
    const std::optional<LegQuantities> now_executed = co_await _entry_executed(aim);
    confirmed = co_await read_legs_confirmed(a, b, clock(), now_executed, kConfirmReads, kSettle);
    if (confirmed.error) {
      print(_stamp() + "[EXEC] The fills could not be read: " + confirmed.message);
      throw std::runtime_error("the fills could not be read, both legs unwound");
    }
  }
  if (!confirmed.shows_expected && !confirmed.repeated) {
    print(_stamp() + "[EXEC] The positions do not settle (" + _legs_text(confirmed.sizes()) +
          " at the last read): the fills cannot be confirmed.");
    throw std::runtime_error("the fills could not be confirmed, both legs unwound");
  }
  if (!at_hedge(aim, confirmed.sizes())) {
    // A spread is two legs at one hedge: an empty leg is none, and neither
    // leg is kept.
    bool empty_leg = false;
    const LegQuantities held = confirmed.sizes();
    const double got[] = {legs[0].filled(held.a), legs[1].filled(held.b)};
    for (std::size_t i = 0; i < 2; ++i) {
      if (got[i] > kDustShare * legs[i].qty()) continue;
      empty_leg = true;
      print(_stamp() + "[EXEC] " + legs[i].symbol + " holds " + py_repr(std::max(0.0, got[i])) + " of " +
            py_repr(legs[i].qty()) + " after the top-up: not a hedged spread.");
    }
    if (empty_leg) throw std::runtime_error("one leg was not filled, both legs unwound");
    // Both legs hold part: the larger comes down to the smaller one's hedge.
    std::optional<LegPositions> hedged = co_await _bring_to_hedge(aim, held, "[EXEC] ");
    if (!hedged) throw std::runtime_error("the legs could not be brought to one hedge, both legs unwound");
    confirmed = std::move(*hedged);
  }

  std::string price_error;
  try {
    const auto entry_price = [](const std::optional<Json>& pos) -> double {
      if (!pos) return 0.0;
      const auto it = pos->find("entryPrice");
      return it == pos->end() ? 0.0 : to_real(*it);
    };
    // One leg after the other: a price that does not read leaves the legs
    // not yet replaced at the signal's marks.
    if (const double price = entry_price(confirmed.a); price > 0.0) entry_mark_a = price;
    if (const double price = entry_price(confirmed.b); price > 0.0) entry_mark_b = price;
  } catch (const std::exception& e) {
    price_error = e.what();
  }
  if (!price_error.empty())
    print(_stamp() + "[WARN] Could not fetch real fill prices: " + price_error);
  else
    print(_stamp() + "[EXEC] Real fills: " + sym_a + "=" + money(entry_mark_a) + " | " + sym_b + "=" +
          money(entry_mark_b));
  // What the legs hold is kept whatever the prices: it is what the spread
  // is valued, checked and closed by.
  held_legs.confirm(confirmed.sizes());
  _save_entry_state();
}

net::awaitable<std::optional<LegPositions>> PairsTrader::_bring_to_hedge(LegQuantities aim, LegQuantities now,
                                                                         const std::string& tag) {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
  const std::string stands = sym_a + " holds " + py_repr(now.a) + " of " + py_repr(aim.a) + ", " + sym_b +
                             " holds " + py_repr(now.b) + " of " + py_repr(aim.b);
  // What each leg gives up, truncated to its market's step: the hedge the
  // steps allow is checked before anything is sent.
  const LegQuantities wanted = hedge_reductions(aim, now);
  const auto on_step = [](const BinanceAdapter& leg, double qty) {
    if (qty <= 0.0) return 0.0;
    try {
      return rounded_amount(*leg.exchange, leg.symbol, qty);
    } catch (const std::exception&) {
      return 0.0;  // below one step
    }
  };
  const LegQuantities cut{on_step(a, wanted.a), on_step(b, wanted.b)};
  if (!at_hedge(aim, after_reductions(now, cut))) {
    print(_stamp() + tag + stands + ": not one hedge, and the markets' steps allow none.");
    co_return std::nullopt;
  }
  std::string orders;
  std::vector<net::awaitable<int>> sent;
  std::vector<std::string> ids_a, ids_b;
  const PlaceOrderOptions reduce{.reduce_only = true, .order_type = "market", .post_only = true};
  const auto take_off = [&](BinanceAdapter& leg, double size, double qty, std::vector<std::string>& ids) {
    if (qty <= 0.0) return;
    const char* side = size > 0.0 ? "sell" : "buy";
    orders += (orders.empty() ? "" : " and ") + std::string(side) + " " + py_repr(qty) + " of " + leg.symbol;
    ids.push_back(leg.new_client_order_id());
    sent.push_back(leg.place_order(side, 0.0, qty, reduce, ids.back()));
  };
  take_off(a, now.a, cut.a, ids_a);
  take_off(b, now.b, cut.b, ids_b);
  print(_stamp() + tag + stands + ": a reduce-only " + orders + " brings them to one hedge.");
  const auto answers = co_await all_together(std::move(sent));
  rethrow_first(answers);
  // What the orders took off is what the legs hold now; a read that trails
  // them is read again, never taken for legs off their hedge.
  const Executed done_a = co_await _executed_by(a, ids_a);
  const Executed done_b = co_await _executed_by(b, ids_b);
  std::optional<LegQuantities> expected;
  if (done_a.qty && done_b.qty) expected = after_reductions(now, {*done_a.qty, *done_b.qty});
  const LegPositions after = co_await read_legs_confirmed(a, b, clock(), expected, kConfirmReads, kSettle);
  if (after.error) {
    print(_stamp() + tag + "The legs could not be read after the rebalance: " + after.message);
    co_return std::nullopt;
  }
  if (!after.shows_expected && !after.repeated) {
    print(_stamp() + tag + "The positions do not settle after the rebalance (" + _legs_text(after.sizes()) +
          " at the last read).");
    co_return std::nullopt;
  }
  if (!at_hedge(aim, after.sizes())) {
    print(_stamp() + tag + "Not one hedge after the rebalance: " +
          what_legs_hold(sym_a, sym_b, after.sizes(), "holds") + ".");
    co_return std::nullopt;
  }
  co_return after;
}

net::awaitable<void> PairsTrader::_settle_pending_entry() {
  BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
  BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
  // While pending, the entry marks are still the signal's: the row carries
  // them, as the entry's own would have.
  const double signal_a = entry_mark_a, signal_b = entry_mark_b;
  const LegQuantities aim = *held_legs.qty;
  // Nothing is completed beside an order that may still rest. The legs are
  // read all the same: the risk exits value what they hold meanwhile.
  std::optional<LegQuantities> executed;
  if (_stale_order_legs.empty()) executed = co_await _entry_executed(aim);
  const LegPositions pos = co_await read_legs_confirmed(a, b, clock(), executed, kConfirmReads);
  const bool read = !pos.error && (pos.shows_expected || pos.repeated);
  if (read) held_legs.seen = pos.sizes();
  if (!_stale_order_legs.empty() || !read) {
    if (_pending_notice.due("unsettled", clock().wall()))
      print(_stamp() + "[RECONCILE] An entry ended before its fills were confirmed; " +
            (!_stale_order_legs.empty() ? "an order may still rest on " + joined_symbols(_stale_order_legs)
             : pos.error                ? "the legs cannot be read (" + pos.message + ")"
                                        : "the positions do not settle (" + _legs_text(pos.sizes()) + ")") +
            ". It is settled once they can be.");
    co_return;
  }
  if (pos.sizes().flat()) {
    if (executed && !executed->flat())
      print(_stamp() + "[RECONCILE] An entry ended before its fills were confirmed: its orders executed " +
            _legs_text(*executed) + ", but both legs read flat: nothing is held. Entry state cleared.");
    else
      print(_stamp() + "[RECONCILE] An entry ended before any fill: both legs are flat, no spread was entered. "
                       "Entry state cleared.");
    _return_to_flat();
    co_return;
  }
  print(_stamp() + "[RECONCILE] An entry ended before its fills were confirmed: " +
        what_legs_hold(sym_a, sym_b, pos.sizes(), "holds") + ". Completing it.");
  std::string failure;
  try {
    co_await _complete_entry(aim, signal_a, signal_b);
    log_trade(position_direction > 0 ? "ENTRY_LONG_SPREAD" : "ENTRY_SHORT_SPREAD", signal_a, signal_b, entry_z);
    print(_stamp() + "[BOOTSTRAP] Auto-adopted open position from disk.");
    co_return;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await _abandon_entry(signal_a, signal_b);
  print(_stamp() + "[ERROR] Entry execution aborted: " + failure + ". Reverting state.");
  _return_to_flat();
}

net::awaitable<void> PairsTrader::_sweep_stale_orders() {
  const std::string* const legs[] = {&sym_a, &sym_b};
  for (const std::string* symbol : legs) {
    if (!_stale_order_legs.contains(*symbol)) continue;
    const bool cancelled = co_await cancel_confirmed(exchange_manager.get_adapter(*symbol));
    if (!cancelled) continue;
    _stale_order_legs.erase(*symbol);
    print(_stamp() + "[RECONCILE] The orders left on " + *symbol + " are cancelled.");
  }
}

}  // namespace orvane
