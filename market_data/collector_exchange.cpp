/*
 * Fills the collector's books, last update ids and candle records from one exchange client, and
 * passes balance and position replies through. Order book data runs from the client's JSON through
 * seed, which turns levels into texts, applies them to the book and hands back the update id;
 * initialize_books and reset_symbol then decide what becomes of last_u. Failures follow one
 * pattern: the exception is caught, must_rethrow tells a cancellation from an ordinary error, and
 * only the latter is absorbed, so one symbol's error does not stop a loop over symbols.
 */
#include "market_data/collector_exchange.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "infrastructure/error_report.hpp"

namespace orvane {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The pause after a symbol's failed candle requests.
constexpr auto kHtfFailurePause = 100ms;

// Whether a caught failure must go on as the cancellation it is.
net::awaitable<bool> must_rethrow(const std::exception_ptr& e) {
  const auto state = co_await net::this_coro::cancellation_state;
  // The state is asked as well as the exception, because an operation cut short by a cancellation
  // may surface as some other error; absorbing that would let a cancelled coroutine run on.
  co_return is_cancellation(e) || state.cancelled() != net::cancellation_type::none;
}

std::string stamp(const VelmoraDataCollector& c) { return "[" + ts(c.clock()) + "] "; }

// The loop binds to the caller's own strings and passes views of them, so `texts` must outlive the
// use of the result; a temporary argument lasts only to the end of the full expression.
std::vector<RawLevel> raw_levels(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::vector<RawLevel> raw;
  raw.reserve(texts.size());
  for (const auto& [price, qty] : texts) raw.push_back({std::string_view(price), std::string_view(qty)});
  return raw;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> snapshot_levels(const Json& side) {
  std::vector<std::pair<std::string, std::string>> out;
  // A null side counts as an empty one; any other value that is not an array throws.
  if (side.is_null()) return out;
  if (!side.is_array()) throw std::runtime_error("order book side is not a list");
  out.reserve(side.size());
  for (const Json& level : side) {
    // One bad level rejects the whole side, so a caller gets all levels or an exception. A level
    // with a third element is refused too, as are numbers sent as strings.
    if (!level.is_array() || level.size() != 2 || !level[0].is_number() || !level[1].is_number())
      throw std::runtime_error("order book level is not a (price, amount) pair of numbers: " + level.dump());
    out.emplace_back(py_repr(level[0].get<double>()), py_repr(level[1].get<double>()));
  }
  return out;
}

CandleRecord candle_record(std::string_view timeframe, const exchange::Candle& row) {
  CandleRecord r;
  r.close = row.close;
  // Other timeframes leave `open` as CandleRecord initialises it.
  if (timeframe == "1h" || timeframe == "4h") r.open = row.open;
  r.vol = row.volume;
  r.high = row.high;
  r.low = row.low;
  return r;
}

exchange::ClientOptions RestCollectorExchange::client_options(const VelmoraDataCollector& c) {
  exchange::ClientOptions options = exchange::ClientOptions::from_endpoints(c.endpoints(), c.api_key, c.api_secret);
  options.enable_rate_limit = true;
  // The test network, unless an endpoint setting points the REST base away
  // from the production default (the tests' loopback exchange).
  if (c.testnet && c.endpoints().fapi_url == exchange::kDefaultFapiUrl)
    options.base_url = std::string(exchange::kTestnetFapiUrl);
  return options;
}

RestCollectorExchange::RestCollectorExchange(VelmoraDataCollector& collector)
    : client_(collector.executor(), client_options(collector), collector.clock()) {}

net::awaitable<void> RestCollectorExchange::configure(VelmoraDataCollector& c) {
  for (const auto& sym : c.trading_symbols) {
    std::exception_ptr failure;
    try {
      co_await client_.set_leverage(c.leverage, sym);
    } catch (...) {
      // The language forbids co_await inside a catch handler, so the exception is kept here and
      // judged after the block.
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (co_await must_rethrow(failure)) std::rethrow_exception(failure);
    print("Leverage set failed " + sym + ": " + error_text(failure));
  }
}

net::awaitable<std::optional<std::int64_t>> RestCollectorExchange::seed(VelmoraDataCollector& c, const std::string& sym) {
  const Json book = co_await client_.fetch_order_book(sym, c.depth_levels);
  const auto side = [&](const char* key) {
    // A reply without this key is treated like a null side and gives no levels.
    const auto it = book.find(key);
    return snapshot_levels(it == book.end() ? Json() : *it);
  };
  const auto bids = side("bids");
  const auto asks = side("asks");
  // A bad level leaves the book as it was.
  c.books[sym].apply_snapshot(raw_levels(bids), raw_levels(asks));
  const auto id = book.find("lastUpdateId");
  // By now the book already holds the snapshot; an empty result means only that the id is missing,
  // not that seeding failed.
  if (id == book.end()) co_return std::nullopt;
  co_return id->get<std::int64_t>();
}

net::awaitable<void> RestCollectorExchange::initialize_books(VelmoraDataCollector& c) {
  for (const auto& sym : c.all_symbols) {
    std::exception_ptr failure;
    try {
      // Without an id last_u keeps its earlier value, unlike in reset_symbol, which sets it to 0.
      if (const auto id = co_await seed(c, sym)) c.last_u[sym] = *id;
      print(stamp(c) + "Initial snapshot loaded for " + sym + " (last_u=" + std::to_string(c.last_u[sym]) + ")");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (co_await must_rethrow(failure)) std::rethrow_exception(failure);
    print("Initial snapshot failed " + sym + ": " + error_text(failure));
  }
}

net::awaitable<void> RestCollectorExchange::reset_symbol(VelmoraDataCollector& c, const std::string& sym) {
  std::exception_ptr failure;
  try {
    const auto id = co_await seed(c, sym);
    // Without an id from the snapshot the next depth event is taken whatever
    // its id, and its levels replace the snapshot's.
    c.last_u[sym] = id.value_or(0);
    if (id) print(stamp(c) + "Reset complete. New last_u=" + std::to_string(*id));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (co_await must_rethrow(failure)) std::rethrow_exception(failure);
  // The assignment to last_u comes after seed, so a seed that throws leaves the old id in place.
  print(stamp(c) + "Reset failed for " + sym + ": " + error_text(failure));
}

net::awaitable<void> RestCollectorExchange::fetch_htf_candles(VelmoraDataCollector& c) {
  for (const auto& sym : c.all_symbols) {
    std::exception_ptr failure;
    try {
      for (const std::string_view tf : HTF_TIMEFRAMES) {
        const std::vector<exchange::Candle> rows = co_await client_.fetch_ohlcv(sym, std::string(tf), std::nullopt, 2);
        // An empty reply keeps the record stored earlier for this timeframe.
        if (rows.empty()) continue;
        // Of a two-row reply the older row: the newest candle is still open.
        const exchange::Candle& row = rows.size() > 1 ? rows[rows.size() - 2] : rows.front();
        // Stored one timeframe at a time: if the third request throws, the first two stay updated
        // and the symbol's remaining timeframes are skipped.
        c.htf_candles[sym].set(tf, candle_record(tf, row));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (co_await must_rethrow(failure)) std::rethrow_exception(failure);
    print(stamp(c) + "HTF fetch failed for " + sym + ": " + error_text(failure));
    // Reached only after an ordinary failure, so the next symbol's requests do not follow a failed
    // one at once.
    co_await c.clock().sleep(kHtfFailurePause);
  }
}

net::awaitable<std::optional<Json>> RestCollectorExchange::fetch_balance() {
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    result = co_await client_.fetch_balance();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && co_await must_rethrow(failure)) std::rethrow_exception(failure);
  // An ordinary failure ends here as an empty result, with nothing printed.
  co_return result;
}

net::awaitable<std::optional<Json>> RestCollectorExchange::fetch_position(const std::string& symbol) {
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    std::vector<std::string> symbols{symbol};
    std::vector<Json> positions = co_await client_.fetch_positions(std::move(symbols));
    // Only the first entry is used. An empty list gives the same empty result as a failed request.
    if (!positions.empty()) result = std::move(positions.front());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && co_await must_rethrow(failure)) std::rethrow_exception(failure);
  co_return result;
}

net::awaitable<void> RestCollectorExchange::close() {
  client_.close();
  // The co_return makes this a coroutine, and an Asio awaitable starts suspended: the client is
  // closed when the result is awaited, not when close() is called.
  co_return;
}

}  // namespace orvane
