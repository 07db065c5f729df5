#pragma once
// The collector's REST side: its own exchange client, the leverage it sets
// on its trading symbols when it starts, the depth snapshots that seed its
// books before the streams begin, the re-seeding of one book, the candle
// pass and the two account queries.
//
// Runs on the collector's event loop, one request at a time per operation;
// the client spaces concurrent requests itself. Every failure is reported
// for its symbol and absorbed, so a collector always starts; a cancellation
// passes through and ends the operation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/client.hpp"
#include "market_data/frame.hpp"
#include "market_data/velmora_data_collector.hpp"

namespace orvane {

// The timeframes of the candle pass, in the order they are asked for.
inline constexpr std::string_view HTF_TIMEFRAMES[] = {"1m", "5m", "1h", "4h"};

// A snapshot side as the client gives it (a list of [price, amount] reals)
// turned into text pairs, each the shortest text that reads back to the same
// real: the form the depth stream's levels arrive in, so the book receives
// one form from both sources and the values reach it unchanged. Throws for a
// side that is not a list or a level that is not two numbers.
std::vector<std::pair<std::string, std::string>> snapshot_levels(const nlohmann::ordered_json& side);

// The candle record of one candle row: close, vol, high, low, and the open
// for the hourly timeframes ("1h", "4h").
CandleRecord candle_record(std::string_view timeframe, const exchange::Candle& row);

class RestCollectorExchange final : public CollectorExchange {
 public:
  // The client carries the collector's key and secret and the endpoint
  // settings' base URL, CA bundle and broker identifier, with request
  // pacing on; `testnet` moves it to the exchange's test network unless an
  // endpoint setting points the REST base elsewhere. A client that cannot be
  // made (a bad base URL or CA bundle) throws.
  explicit RestCollectorExchange(VelmoraDataCollector& collector);
  static exchange::ClientOptions client_options(const VelmoraDataCollector& collector);

  // Leverage on each trading symbol, in order; a failure prints
  // "Leverage set failed <sym>: <error>" (no stamp) and the next follows.
  net::awaitable<void> configure(VelmoraDataCollector& collector) override;
  // A depth snapshot of `depth_levels` levels per followed symbol, in
  // `all_symbols` order, into its book; "Initial snapshot loaded for <sym>
  // (last_u=<id>)" or "Initial snapshot failed <sym>: <error>" (no stamp).
  net::awaitable<void> initialize_books(VelmoraDataCollector& collector) override;
  // One candle pass: the last closed candle of each timeframe per symbol.
  // A failure prints "HTF fetch failed for <sym>: <error>", skips the
  // symbol's remaining timeframes and waits 0.1 s before the next symbol.
  net::awaitable<void> fetch_htf_candles(VelmoraDataCollector& collector) override;
  net::awaitable<void> reset_symbol(VelmoraDataCollector& collector, const std::string& sym) override;
  net::awaitable<std::optional<nlohmann::ordered_json>> fetch_balance() override;
  net::awaitable<std::optional<nlohmann::ordered_json>> fetch_position(const std::string& symbol) override;
  net::awaitable<void> close() override;

  exchange::Client& client() { return client_; }

 private:
  // Fetches one snapshot and hands it to the symbol's book. Returns the
  // snapshot's `lastUpdateId` when it has one (this client's never does:
  // its update id is `nonce`).
  net::awaitable<std::optional<std::int64_t>> seed(VelmoraDataCollector& collector, const std::string& sym);

  exchange::Client client_;
};

}  // namespace orvane
