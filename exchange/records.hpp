#pragma once
// The unified records the system reads, built from the exchange's answers.
//
// Numbers arrive as decimal texts and leave as doubles; every record keeps
// the exchange's raw fields under "info".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/markets.hpp"

namespace orvane::exchange {

// One position of /fapi/v3/positionRisk: info, symbol, contracts (the size,
// never negative), contractSize, side ("long", "short", or null when flat in
// one-way mode), entryPrice, markPrice, notional, unrealizedPnl,
// liquidationPrice, initialMargin, maintenanceMargin, marginMode, hedged,
// timestamp, datetime. `positionAmt` stands only under info.
Json parse_position(const Json& raw, const Markets* markets);

// The signed size of a position record: `positionAmt` when the record
// carries it at its top level, else `contracts` (0 when neither is there, or
// the value is null, zero or empty; a number given as text is read); then,
// when `side` is "short" (in any letter case) and the value is positive, it
// is negated, so a signed `positionAmt` is never negated twice. A missing or
// empty record is 0. Throws std::invalid_argument for a size that does not
// read as a number. Shared by the trader and the control panel's close-all.
double signed_size(const Json* record);
inline double signed_size(const Json& record) { return signed_size(&record); }

// /fapi/v3/account → {info, <asset>: {free, used, total} ..., free: {...},
// used: {...}, total: {...}}; total = the asset's margin balance, free = its
// available balance, used = total − free.
Json parse_balance(const Json& raw);

// An order answer (/fapi/v1/order, /fapi/v1/openOrders): info, id,
// clientOrderId, timestamp, datetime, lastUpdateTimestamp, symbol, type
// ("limit", "market"), timeInForce, postOnly, reduceOnly, side ("buy",
// "sell"), price, triggerPrice, amount, cost, average, filled, remaining,
// status ("open", "closed", "canceled", "expired", "rejected").
Json parse_order(const Json& raw, const Markets* markets);

// /fapi/v1/depth → {symbol, bids, asks, timestamp, datetime, nonce}; levels
// are [price, amount] pairs of doubles in the exchange's order; nonce is the
// exchange's lastUpdateId, which has no key of its own.
Json parse_order_book(const Json& raw, const std::string& symbol);

// /fapi/v1/ticker/24hr → {symbol, timestamp, datetime, high, low, bid, ask,
// vwap, open, close, last, previousClose, change, percentage, average,
// baseVolume, quoteVolume, info}.
Json parse_ticker(const Json& raw, const std::string& symbol);

// One candle of /fapi/v1/klines.
struct Candle {
  std::int64_t open_time_ms = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};
std::vector<Candle> parse_ohlcv(const Json& raw);

// Maker and taker rates of a fee tier of the account (/fapi/v1/accountConfig
// feeTier). Tier 0 is 0.0002 / 0.0004.
struct FeeRates {
  double maker;
  double taker;
};
FeeRates fee_rates_for_tier(int tier);

// How deep an answer may nest: the deepest the client reads (exchangeInfo's
// filters) is 5 levels; the rest is room for what the exchange may add.
// Nothing deeper is read, so no copy, print or comparison of an answer's
// value can recurse without end.
inline constexpr int kMaxAnswerDepth = 16;

// An answer's body as the client reads it.
struct Answer {
  std::optional<Json> json;  // nothing when the body does not read
  std::string fault;         // why not ("text that is not JSON", ...)
  // The exchange's error code and message, when the body is a map that
  // carries them. A code beyond an int is a body that does not read.
  std::optional<int> code;
  std::string msg;
};
// JSON nested at most kMaxAnswerDepth deep, read in work that grows with
// the text alone (key order kept; a repeated key takes its last value).
Answer read_answer(std::string_view body);

// The times an answer may carry, in milliseconds since the epoch: the years
// 1 to 9999, which the ISO 8601 form shows.
inline constexpr std::int64_t kMinTimeMs = -62135596800000;  // 0001-01-01T00:00:00.000Z
inline constexpr std::int64_t kMaxTimeMs = 253402300799999;  // 9999-12-31T23:59:59.999Z

// ISO 8601 UTC with milliseconds: "2025-06-15T12:00:00.000Z". Throws
// BadResponse for a time outside kMinTimeMs..kMaxTimeMs.
std::string iso8601(std::int64_t ms);

// A whole number of an answer: an integer, a real (cut toward zero) or a
// text that holds an integer. Throws BadResponse naming `what` for one
// beyond a 64-bit integer (also a real that is not finite).
std::int64_t whole_number(const Json& value, std::string_view what);

// The longest hold a Retry-After sets (the exchange's longest IP ban is
// three days): a longer or endless one holds this long.
inline constexpr double kMaxRetryAfterSeconds = 7 * 24 * 3600.0;
// The seconds a Retry-After header asks to wait, given as whole seconds or
// as an HTTP date (from the wall clock's `wall_now`), within 0 and
// kMaxRetryAfterSeconds; nothing when it reads as neither.
std::optional<double> retry_after_seconds(const std::string& value, double wall_now);

// A decimal text or a number of an answer as a double; nothing when absent,
// null or unreadable.
std::optional<double> number_field(const Json& obj, const char* key);

}  // namespace orvane::exchange
