#pragma once
// The markets table: every contract of /fapi/v1/exchangeInfo under its
// unified symbol, with the order rules of its filters.
//
// Unified symbols: BASE/QUOTE:SETTLE for perpetuals ("BTC/USDT:USDT"),
// BASE/QUOTE:SETTLE-YYMMDD for dated contracts. Ids are the exchange's own
// names ("BTCUSDT").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/decimal.hpp"

namespace orvane::exchange {

using Json = nlohmann::ordered_json;

struct MinMax {
  std::optional<double> min;
  std::optional<double> max;
};

struct Market {
  std::string symbol;         // "BTC/USDT:USDT"
  std::string id;             // "BTCUSDT"
  std::string base, quote, settle;
  std::string type;           // "swap" (perpetual) or "future" (dated)
  std::string contract_type;  // "PERPETUAL", "CURRENT_QUARTER", ...
  std::string status;         // "TRADING", "SETTLING", ...
  bool active = false;        // status is TRADING

  // Order rules, as the exchange's decimal texts; empty when the filter is
  // missing (no rounding then).
  std::string tick_size;         // PRICE_FILTER
  std::string step_size;         // LOT_SIZE
  std::string market_step_size;  // MARKET_LOT_SIZE

  MinMax amount;         // LOT_SIZE minQty / maxQty
  MinMax market_amount;  // MARKET_LOT_SIZE minQty / maxQty
  MinMax price;          // PRICE_FILTER minPrice / maxPrice (0 = no bound)
  MinMax cost;           // MIN_NOTIONAL notional

  Json info;  // the exchange's raw entry

  // The unified market map: id, symbol, base, quote, settle, type, ...,
  // precision {amount, price} (the step and tick as numbers), limits
  // {amount, market, price, cost} each {min, max} (null where unknown),
  // info.
  Json to_json() const;
};

class Markets {
 public:
  // Parses an exchangeInfo answer. Throws std::runtime_error when it has no
  // symbol list; entries it cannot read are skipped.
  static Markets parse(const Json& exchange_info);

  // Throws BadSymbol for symbols the table does not hold.
  const Market& market(std::string_view symbol) const;
  const Market* find(std::string_view symbol) const;
  const Market* find_by_id(std::string_view id) const;
  // The unified symbol of an exchange id, or the id itself when unknown.
  std::string symbol_of(std::string_view id) const;
  // Every symbol, in the exchange's order.
  const std::vector<std::string>& symbols() const { return order_; }
  std::size_t size() const { return by_symbol_.size(); }

 private:
  std::map<std::string, Market, std::less<>> by_symbol_;
  std::map<std::string, std::string, std::less<>> id_to_symbol_;
  std::vector<std::string> order_;
};

// The amount truncated to the market's step on its decimal text
// ("0.043" stays "0.043"; 0.0016 at 0.001 → "0.001"). Throws InvalidOrder
// when the result is 0 or the amount is not a finite number.
std::string amount_to_precision(const Market& market, double amount);
// The price rounded to the nearest tick, halves up (60000.05 at 0.1 →
// "60000.1"). Throws InvalidOrder when it is not a finite number.
std::string price_to_precision(const Market& market, double price);

// Symbols from settings reach a URL only in this form or through the table:
// ^[A-Z0-9]+/[A-Z0-9]+(:[A-Z0-9]+)?$
bool is_unified_symbol(std::string_view symbol);
// The exchange id of a perpetual's unified symbol without the table
// ("SOL/USDT:USDT" → "SOLUSDT"). Throws BadSymbol for any other form.
std::string perpetual_id(std::string_view symbol);

}  // namespace orvane::exchange
