/*
 * Wraps one exchange client for one symbol: it prepares the symbol once, sends and cancels orders,
 * and reads orders, positions and prices. place_order runs init under _lock, so a first order may
 * pay for the preparation, and the minimum notional learnt there decides which limit orders go
 * out. A failed order or cancel_all is printed and sets a backoff deadline that no method here
 * enforces; the caller has to ask should_backoff. The reads take no lock and let their final
 * errors through. Cancellation is rethrown wherever the errors of an awaited request are otherwise
 * swallowed.
 */
#include "infrastructure/exchange_adapter.hpp"

#include <algorithm>
#include <cmath>

#include <boost/system/system_error.hpp>

#include "exchange/errors.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The one-time preparation and the clock sync allow a request this long.
constexpr auto kSyncTimeout = 5000ms;
// Orders below this notional print the debug line.
constexpr double kDebugNotional = 21.0;

// An error as Python shows it: its kind, then its quoted message.
std::string error_repr(const std::exception& e) {
  if (const auto* x = dynamic_cast<const exchange::Error*>(&e)) return x->repr();
  return "Error(" + exchange::py_quote(e.what()) + ")";
}

// "+2345", "-612", "+0".
std::string signed_ms(std::int64_t v) { return (v < 0 ? "" : "+") + std::to_string(v); }

}  // namespace

// The configuration is kept by reference, so it must outlive the adapter.
ExchangeAdapter::ExchangeAdapter(const BotConfig& cfg_, std::string symbol_)
    : cfg(cfg_), symbol(std::move(symbol_)), min_notional(cfg_.min_notional_usdt) {}

BinanceAdapter::BinanceAdapter(const BotConfig& cfg_, std::string symbol_, net::any_io_executor executor, Clock& clock,
                               const exchange::Endpoints& endpoints)
    : ExchangeAdapter(cfg_, std::move(symbol_)), clock_(clock) {
  exchange::ClientOptions options = exchange::ClientOptions::from_endpoints(
      endpoints, env_get("BINANCE_API_KEY").value_or(cfg.api_key), env_get("BINANCE_API_SECRET").value_or(cfg.api_secret));
  options.timeout = 20000ms;
  options.recv_window_ms = 20000;
  options.adjust_for_time_difference = true;
  options.enable_rate_limit = true;
  // The test network, when the record asks for it and no endpoint setting
  // overrides the production default.
  if (cfg.testnet && endpoints.fapi_url == exchange::kDefaultFapiUrl)
    options.base_url = std::string(exchange::kTestnetFapiUrl);
  exchange = std::make_unique<exchange::Client>(std::move(executor), std::move(options), clock_);

  // A per-symbol minimum replaces the general one, even when it is lower; init can later only
  // raise it.
  if (const auto it = cfg.symbol_configs.find(symbol); it != cfg.symbol_configs.end())
    if (const auto mn = it->second.find("min_notional"); mn != it->second.end()) min_notional = mn->second;
}

std::string BinanceAdapter::stamp() const { return "[" + ts_iso(clock_.wall()) + "] "; }

net::awaitable<void> BinanceAdapter::init() {
  if (_inited) co_return;
  {
    auto guard = co_await _init_lock.acquire();
    if (_inited) co_return;
    // An error here leaves the adapter unprepared; the next call tries again.
    co_await exchange->load_markets();
  }

  // From here on a failed step does not stop the preparation: the adapter stays usable with the
  // values it already has.
  try {
    co_await exchange->set_leverage(cfg.leverage, symbol);
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so its handler has to come first; otherwise a
    // cancelled coroutine would be logged as a failure and carry on.
    if (is_cancellation(e)) throw;
    print(stamp() + "[INIT] Set Leverage failed for " + symbol + ": " + e.what());
  } catch (const std::exception& e) {
    print(stamp() + "[INIT] Set Leverage failed for " + symbol + ": " + e.what());
  }

  // Order minimums: any error ends the step silently.
  try {
    const exchange::Market& market = exchange->market(symbol);
    if (market.cost.min && *market.cost.min != 0.0) {
      // The stricter of the two limits wins: 5 from the configuration and 20 from the market give
      // 20, while 25 and 20 leave 25.
      min_notional = std::max(min_notional, *market.cost.min);
      print(stamp() + "[INIT] " + symbol + " Min Notional set to " + py_repr(min_notional) + " (API: " +
            py_repr(*market.cost.min) + ")");
    }
    if (market.amount.min && *market.amount.min != 0.0) {
      min_qty = *market.amount.min;
      print(stamp() + "[INIT] " + symbol + " Min Qty set to " + py_repr(*min_qty) + " (from market info)");
    }
  } catch (const std::exception&) {
  }

  std::string fee_error;
  try {
    const Json fees = co_await exchange->fetch_trading_fees();
    if (fees.is_object()) {
      const auto usable = [&](const char* key_or_symbol) -> const Json* {
        const auto it = fees.find(key_or_symbol);
        // An empty record counts as missing, so the fallback symbol below gets its turn.
        return (it != fees.end() && !it->empty() && !it->is_null()) ? &*it : nullptr;
      };
      const Json* record = usable(symbol.c_str());
      if (!record) record = usable("ETH/USDT:USDT");
      if (record) {
        // A missing key keeps the rate held so far; a value that is not a number throws and ends
        // the fee step through the handlers below.
        const auto rate = [&](const char* key, double current) {
          const auto it = record->find(key);
          if (it == record->end()) return current;
          if (!it->is_number()) throw std::runtime_error(std::string("fee '") + key + "' is not a number");
          return it->get<double>();
        };
        maker_fee = rate("maker", maker_fee);
        taker_fee = rate("taker", taker_fee);
        print(stamp() + "Fees for " + symbol + ": Maker=" + fixed(maker_fee, 5) + " Taker=" + fixed(taker_fee, 5));
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    fee_error = e.what();
  } catch (const std::exception& e) {
    fee_error = e.what();
  }
  if (!fee_error.empty()) print(stamp() + "Fee fetch failed for " + symbol + ": " + fee_error);

  // Reduce-only orders and signed position sizes assume one-way mode: say
  // so plainly when the account is in hedge mode. A failed check is only
  // advisory and stays quiet.
  try {
    if (co_await exchange->fetch_position_mode())
      print(stamp() + "[INIT] WARNING: the account is in hedge (dual-side) position mode; " + symbol +
            " orders assume one-way mode (reduce-only closes, signed position sizes). "
            "Switch the account to one-way mode.");
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }

  // Set last, so a cancellation in any step above leaves the flag false and the next call runs the
  // whole preparation again.
  _inited = true;
}

net::awaitable<void> BinanceAdapter::sync_time() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // co_await is not allowed inside a catch handler, so the handlers only set this flag and the
    // pause before the second attempt happens after them.
    bool failed = false;
    try {
      // Its own 5-s limit, so a concurrent order keeps the client's 20 s.
      const std::int64_t drift = co_await exchange->load_time_difference({.timeout = kSyncTimeout});
      // The sign is dropped for the test and kept for the text: a drift of -612 prints "-612ms"
      // through the second branch, and exactly 500 prints nothing.
      if (std::llabs(drift) > 2000)
        print(stamp() + "[TIME SYNC] LARGE drift: " + signed_ms(drift) + "ms. Auto-corrected.");
      else if (std::llabs(drift) > 500)
        print(stamp() + "[TIME SYNC] Clock drift: " + signed_ms(drift) + "ms. Auto-corrected.");
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failed = true;
    } catch (const std::exception&) {
      failed = true;
    }
    if (!failed) co_return;
    if (attempt == 0) co_await clock_.sleep(1s);
  }
}

bool BinanceAdapter::should_backoff() const { return clock_.wall() < _backoff_until; }

// Each call replaces the deadline, counted in seconds of wall time from now.
void BinanceAdapter::_set_backoff(double sec) { _backoff_until = clock_.wall() + sec; }

net::awaitable<bool> BinanceAdapter::cancel_all() {
  // Held until the coroutine ends, so a cancel and an order of this adapter never overlap and
  // reach the exchange one after the other.
  auto guard = co_await _lock.acquire();
  std::string error;
  try {
    co_await exchange->cancel_all_orders(symbol);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  print(stamp() + "cancel_all failed for " + symbol + ": " + error);
  _set_backoff(5.0);
  co_return false;
}

net::awaitable<int> BinanceAdapter::place_order(std::string side, double price, double qty, PlaceOrderOptions options,
                                                std::string client_order_id) {
  auto guard = co_await _lock.acquire();
  std::string failure;
  try {
    // Returns at once when already prepared. If the markets cannot be loaded, the error lands in
    // the handlers below and counts as a failed order, backoff included.
    co_await init();
    const bool limit = options.order_type == "limit";
    if (limit) {
      // The floor comes before the minimum test, so a zero or negative price becomes 0.000001 and
      // the order is then normally skipped as too small.
      price = std::max(price, 1e-06);
      // Reduce-only orders pass whatever their size, so that a small remainder can still be
      // closed. A skipped order returns 0 like a failed one, but prints nothing and sets no
      // backoff.
      if (!options.reduce_only && qty * price < min_notional) co_return 0;
    }
    // Other order types may come with price 0, which gives no notional to show. A quantity of 0.01
    // at 2000 makes 20, below 21, and prints the line.
    if (price > 0) {
      const double notional = qty * price;
      if (notional < kDebugNotional)
        print(stamp() + "[DEBUG] Placing Order " + symbol + " " + side + " " + py_repr(qty) + " @ " + py_repr(price) +
              " = " + fixed(notional, 2) + " (Min: " + py_repr(min_notional) + ")");
    }
    exchange::OrderParams params;
    params.reduce_only = options.reduce_only;
    if (limit) {
      // An explicit GTC wins over the post-only flag: these orders rest at
      // the mark and trade at once when they cross.
      params.time_in_force = "GTC";
      params.post_only = options.post_only;
    }
    if (!client_order_id.empty()) params.client_order_id = client_order_id;
    // Only a limit order carries its price; for other types the price served the debug line alone.
    co_await exchange->create_order(symbol, std::string(options.order_type), side, qty,
                                    limit ? std::optional<double>(price) : std::nullopt, params);
    co_return 1;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = error_repr(e);
  } catch (const std::exception& e) {
    failure = error_repr(e);
  }
  print(stamp() + "Order failed: " + failure);
  // Longer than the 5 seconds after a failed cancel_all.
  _set_backoff(8.0);
  co_return 0;
}

net::awaitable<std::vector<Json>> BinanceAdapter::fetch_open_orders() {
  co_return co_await exchange->fetch_open_orders(symbol);
}

// A failure is only printed: the caller gets no result and no backoff starts, so it has to look at
// the open orders to learn whether the order is gone.
net::awaitable<void> BinanceAdapter::cancel_order(std::string order_id) {
  auto guard = co_await _lock.acquire();
  std::string error;
  try {
    co_await exchange->cancel_order(order_id, symbol);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  print(stamp() + "[WARN] Cancel failed " + order_id + ": " + error);
}

net::awaitable<std::optional<Json>> BinanceAdapter::fetch_order(std::string client_order_id) {
  try {
    const std::string sym = symbol;
    Json order = co_await exchange->fetch_order(client_order_id, sym);
    // Only the not-found error becomes an empty result. A timeout or a refused request still
    // throws, so the caller cannot mistake an unanswered question for an order that never arrived.
    co_return order;
  } catch (const exchange::OrderNotFound&) {
  }
  co_return std::nullopt;
}

net::awaitable<std::optional<Json>> BinanceAdapter::fetch_position() {
  // Built first: GCC 12 miscompiles a braced list inside a co_await.
  std::vector<std::string> symbols{symbol};
  std::vector<Json> positions = co_await exchange->fetch_positions(std::move(symbols));
  // No record at all gives nothing, which differs from a record whose size is zero; that one is
  // returned as it is.
  if (positions.empty()) co_return std::nullopt;
  co_return std::move(positions.front());
}

net::awaitable<double> BinanceAdapter::fetch_price() {
  // The mark price is what the recorder's snapshot carries; the last trade
  // price stands in when the exchange gives no mark.
  std::exception_ptr mark_error;
  try {
    const std::string sym = symbol;
    const double mark = co_await exchange->fetch_mark_price(sym);
    // A mark that is zero, negative, infinite or NaN falls through to the ticker without leaving
    // an error behind.
    if (mark > 0.0 && std::isfinite(mark)) co_return mark;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    // Kept rather than thrown, because the ticker may still give a price; it is used only if that
    // fails to.
    mark_error = std::current_exception();
  } catch (const std::exception&) {
    mark_error = std::current_exception();
  }
  const std::string sym = symbol;
  // An error of this request reaches the caller directly and takes the place of a stored mark
  // price error.
  const Json ticker = co_await exchange->fetch_ticker(sym);
  const auto last = ticker.find("last");
  if (last != ticker.end() && last->is_number()) {
    const double price = last->get<double>();
    if (price > 0.0 && std::isfinite(price)) co_return price;
  }
  // Neither source gave a usable price: the mark request's own error says more than the general
  // text below, which remains for when both requests answered.
  if (mark_error) std::rethrow_exception(mark_error);
  throw std::runtime_error(symbol + ": the exchange gives no price");
}

}  // namespace orvane
