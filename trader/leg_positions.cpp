/*
 * Reads both legs' positions and settles what an order action left behind. read_leg_positions is
 * the single read beneath the others: it turns an ordinary exception into LegPositions::error,
 * which the loops answer with a back-off and another read, while a cancellation passes up through
 * them. The readers differ in when they stop: at the first answer, after a second look at flat
 * legs, or once a read agrees with the expected sizes or the previous answer.
 */
#include "trader/leg_positions.hpp"

#include <boost/system/system_error.hpp>

#include "infrastructure/error_report.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/error_text.hpp"
#include "trader/retry.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {

double signed_size_of(const std::optional<nlohmann::ordered_json>& pos) {
  return PairsTrader::_parse_position_amt(pos ? &*pos : nullptr);
}

// The set iterates in sorted order, so the text does not depend on which leg was added first.
std::string joined_symbols(const std::set<std::string>& symbols) {
  std::string out;
  for (const std::string& s : symbols) out += (out.empty() ? "" : " and ") + s;
  return out;
}

std::string what_legs_hold(const std::string& sym_a, const std::string& sym_b, LegQuantities q,
                           const std::string& verb) {
  std::string out;
  if (!is_flat(q.a)) out = sym_a + " " + verb + " " + py_repr(q.a);
  if (!is_flat(q.b)) out += (out.empty() ? "" : " and ") + sym_b + " " + verb + " " + py_repr(q.b);
  return out;
}

boost::asio::awaitable<LegPositions> read_leg_positions(BinanceAdapter& a, BinanceAdapter& b) {
  LegPositions out;
  // To be called only inside a catch block: elsewhere std::current_exception() is null and the
  // failure would look like a success.
  const auto failed = [&](const std::exception& e) {
    out.error = std::current_exception();
    out.message = e.what();
    out.type_name = error_type_name(e);
  };
  // When leg B's read throws, `out.a` is already filled and `out.b` is empty, which sizes() would
  // show as flat; callers must test `error` first.
  try {
    out.a = co_await a.fetch_position();
    out.b = co_await b.fetch_position();
  } catch (const boost::system::system_error& e) {
    // This handler has to stand before the general one, which would record a cancellation as a
    // failed read and let the loops carry on.
    if (is_cancellation(e)) throw;
    failed(e);
  } catch (const std::exception& e) {
    failed(e);
  }
  co_return out;
}

boost::asio::awaitable<LegPositions> read_legs_after(BinanceAdapter& a, BinanceAdapter& b, Clock& clock, int reads,
                                                     Clock::duration settle) {
  if (settle > Clock::duration::zero()) co_await clock.sleep(settle);
  RetryPacing pacing;
  LegPositions pos;
  // With `reads` 3 and every read failing: read, wait 1 s, read, wait 2 s, read, return. `reads`
  // must be at least 1, since an untouched LegPositions has no error and shows two flat legs.
  for (int read = 0; read < reads; ++read) {
    if (read > 0) co_await clock.sleep_seconds(pacing.failed(clock.steady_seconds()));
    pos = co_await read_leg_positions(a, b);
    if (!pos.error) break;
  }
  co_return pos;
}

boost::asio::awaitable<LegPositions> read_legs_flat_confirmed(BinanceAdapter& a, BinanceAdapter& b, Clock& clock,
                                                              int reads, Clock::duration settle) {
  LegPositions first = co_await read_legs_after(a, b, clock, reads, settle);
  if (first.error || !first.sizes().flat()) co_return first;
  // Waits the default kSettle first. This answer stands even if it is an error or shows a
  // position, so flat is returned only when seen twice.
  LegPositions again = co_await read_legs_after(a, b, clock, reads);
  co_return again;
}

boost::asio::awaitable<LegPositions> read_legs_confirmed(BinanceAdapter& a, BinanceAdapter& b, Clock& clock,
                                                         std::optional<LegQuantities> expected, int reads,
                                                         Clock::duration settle) {
  if (settle > Clock::duration::zero()) co_await clock.sleep(settle);
  const auto same = [](LegQuantities x, LegQuantities y) { return is_flat(x.a - y.a) && is_flat(x.b - y.b); };
  RetryPacing pacing;
  LegPositions last;      // the last read that answered
  LegPositions failed;    // the last read that did not
  bool answered = false;
  for (int read = 0; read < reads; ++read) {
    if (read > 0) co_await clock.sleep_seconds(pacing.failed(clock.steady_seconds()));
    LegPositions pos = co_await read_leg_positions(a, b);
    if (pos.error) {
      // `last` is left alone, so the next answer is compared with the latest one that succeeded,
      // even across a failure.
      failed = std::move(pos);
      continue;
    }
    const LegQuantities now = pos.sizes();
    pos.shows_expected = expected && same(now, *expected);
    pos.repeated = answered && same(now, last.sizes());
    last = std::move(pos);
    answered = true;
    // With `expected`, a repeat alone does not end the loop, because a trailing endpoint can
    // repeat the old size: expecting 0.002 on leg A and reading 0, 0, 0.002 stops at the third
    // read.
    if (last.shows_expected || (!expected && last.repeated)) break;
  }
  // An earlier answer outranks later failures; its flags tell whether it was confirmed.
  co_return answered ? last : failed;
}

boost::asio::awaitable<bool> cancel_confirmed(BinanceAdapter& leg) {
  // The adapter reports each failed cancel itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool confirmed = co_await leg.cancel_all();
    if (confirmed) co_return true;
  }
  // Both refused: the orders may be gone all the same (filled, or the
  // answer was lost).
  try {
    const std::vector<nlohmann::ordered_json> open = co_await leg.fetch_open_orders();
    co_return open.empty();
  } catch (const boost::system::system_error& e) {
    // Any other error falls through to false: orders that could not be read count as still open.
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  co_return false;
}

}  // namespace orvane
