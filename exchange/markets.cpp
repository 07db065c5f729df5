/*
 * Turns an exchange-info answer into a table of contracts, and rounds order amounts and prices to
 * a contract's rules. Parsing keeps steps and ticks as decimal texts, because the rounding works
 * on decimals and doubles would blur them. Lookup by id goes through the symbol, so the table's
 * two maps are filled together. The symbol checks at the end need no table and work on the text
 * alone.
 */
#include "exchange/markets.hpp"

#include <ctime>
#include <stdexcept>

#include "exchange/errors.hpp"
#include "exchange/records.hpp"

namespace orvane::exchange {
namespace {

// Accepts a string or a number, since a field may come as either. A missing key or another type
// gives an empty text, which callers treat as absent.
std::string text_of(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// Absent or unreadable text gives nothing instead of throwing, so one bad limit does not cost the
// whole entry. A written zero stays 0.
std::optional<double> number_of(const Json& obj, const char* key) {
  const std::string t = text_of(obj, key);
  if (t.empty()) return std::nullopt;
  const auto d = Decimal::parse(t);
  if (!d) return std::nullopt;
  return d->to_double();
}

// "250627" for a delivery at 2025-06-27 08:00 UTC; nothing for a time
// outside the years 1 to 9999.
std::optional<std::string> yymmdd(const Json& delivery) {
  std::int64_t ms = 0;
  try {
    ms = whole_number(delivery, "deliveryDate");
  } catch (const Error&) {
    return std::nullopt;
  }
  if (ms < kMinTimeMs || ms > kMaxTimeMs) return std::nullopt;
  // 1751011200000 ms becomes 1751011200 s, which is 2025-06-27 08:00 and prints as "250627". UTC
  // keeps the date, and so the symbol, independent of the host's time zone.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d", &tm);
  return buf;
}

// Matches exactly; with other texts, an empty one included, parse files the contract as a swap and
// adds no date.
bool dated(const std::string& contract_type) {
  return contract_type == "CURRENT_QUARTER" || contract_type == "NEXT_QUARTER" ||
         contract_type == "CURRENT_MONTH" || contract_type == "NEXT_MONTH";
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json minmax(const MinMax& m) {
  Json j = Json::object();
  j["min"] = opt(m.min);
  j["max"] = opt(m.max);
  return j;
}

std::optional<double> step_number(const std::string& t) {
  if (t.empty()) return std::nullopt;
  const auto d = Decimal::parse(t);
  return d ? std::optional<double>(d->to_double()) : std::nullopt;
}

// The step, when the market has a usable (positive) one.
std::optional<Decimal> positive_step(const std::string& t) {
  if (t.empty()) return std::nullopt;
  auto d = Decimal::parse(t);
  // A step of zero or less gives no grid to round to, so callers treat it like a missing one and
  // skip the rounding.
  if (!d || d->is_zero() || d->negative()) return std::nullopt;
  return d;
}

// A rounding to the market's step or tick, whose digits (the value's and
// the step's together) must fit the decimal's 36: a tick of 30 decimals
// and a price of eight whole digits do not.
template <class Rounding>
Decimal within_digits(const Market& market, const char* what, const std::string& step, Rounding rounding) {
  // The rounding comes in as a callable so that it runs inside this try. Overflow becomes an order
  // error naming the market; other exceptions pass through.
  try {
    return rounding();
  } catch (const std::overflow_error&) {
    throw_error(ErrorKind::InvalidOrder, std::string("binanceusdm ") + what + " of " + market.symbol +
                                             " at its step " + excerpt(step) + " needs more than 36 digits");
  }
}

}  // namespace

Json Market::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["symbol"] = symbol;
  j["base"] = base;
  j["quote"] = quote;
  j["settle"] = settle;
  j["type"] = type;
  j["spot"] = false;
  j["swap"] = type == "swap";
  j["future"] = type == "future";
  j["contract"] = true;
  // Settling in the quote currency makes a contract linear: BTC/USDT:USDT is linear, BTC/USD:BTC
  // is inverse.
  j["linear"] = settle == quote;
  j["inverse"] = settle != quote;
  j["contractSize"] = 1.0;
  j["active"] = active;
  Json precision = Json::object();
  precision["amount"] = opt(step_number(step_size));
  precision["price"] = opt(step_number(tick_size));
  j["precision"] = std::move(precision);
  Json limits = Json::object();
  limits["amount"] = minmax(amount);
  limits["market"] = minmax(market_amount);
  limits["price"] = minmax(price);
  limits["cost"] = minmax(cost);
  j["limits"] = std::move(limits);
  j["info"] = info;
  return j;
}

Markets Markets::parse(const Json& exchange_info) {
  if (!exchange_info.is_object() || !exchange_info.contains("symbols") || !exchange_info["symbols"].is_array())
    throw std::runtime_error("exchange info without a symbol list");
  Markets table;
  for (const Json& e : exchange_info["symbols"]) {
    if (!e.is_object()) continue;
    Market m;
    m.id = text_of(e, "symbol");
    m.base = text_of(e, "baseAsset");
    m.quote = text_of(e, "quoteAsset");
    m.settle = text_of(e, "marginAsset");
    if (m.id.empty() || m.base.empty() || m.quote.empty()) continue;
    // Without a margin asset the quote stands in, so the symbol still gets its settle part and the
    // contract counts as linear.
    if (m.settle.empty()) m.settle = m.quote;
    m.contract_type = text_of(e, "contractType");
    m.status = text_of(e, "status");
    if (m.status.empty()) m.status = text_of(e, "contractStatus");
    m.active = m.status == "TRADING";
    m.symbol = m.base + "/" + m.quote + ":" + m.settle;
    if (dated(m.contract_type)) {
      m.type = "future";
      const auto it = e.find("deliveryDate");
      // Without an integer delivery date the symbol keeps its undated form; an integer outside the
      // supported years drops the entry.
      if (it != e.end() && it->is_number_integer()) {
        const auto date = yymmdd(*it);
        if (!date) continue;  // an entry that does not read
        m.symbol += "-" + *date;
      }
    } else {
      m.type = "swap";
    }
    const auto filters = e.find("filters");
    if (filters != e.end() && filters->is_array()) {
      for (const Json& f : *filters) {
        if (!f.is_object()) continue;
        const std::string type = text_of(f, "filterType");
        if (type == "PRICE_FILTER") {
          m.tick_size = text_of(f, "tickSize");
          m.price = {number_of(f, "minPrice"), number_of(f, "maxPrice")};
        } else if (type == "LOT_SIZE") {
          m.step_size = text_of(f, "stepSize");
          m.amount = {number_of(f, "minQty"), number_of(f, "maxQty")};
        } else if (type == "MARKET_LOT_SIZE") {
          m.market_step_size = text_of(f, "stepSize");
          m.market_amount = {number_of(f, "minQty"), number_of(f, "maxQty")};
        } else if (type == "MIN_NOTIONAL") {
          m.cost.min = number_of(f, "notional");
          // Falls back to the second key when the first is absent or does not parse.
          if (!m.cost.min) m.cost.min = number_of(f, "minNotional");
        }
      }
    }
    m.info = e;
    // The first entry wins. Refusing a repeat of either the symbol or the id keeps both maps and
    // the order list in step, one entry each per market.
    if (table.by_symbol_.count(m.symbol) || table.id_to_symbol_.count(m.id)) continue;
    table.id_to_symbol_.emplace(m.id, m.symbol);
    table.order_.push_back(m.symbol);
    // Comes last because it moves the market away, and the lines above still read its id and
    // symbol.
    table.by_symbol_.emplace(m.symbol, std::move(m));
  }
  return table;
}

// The pointer leads into the table's own map and must not outlive it; null means the symbol is
// unknown.
const Market* Markets::find(std::string_view symbol) const {
  const auto it = by_symbol_.find(symbol);
  return it == by_symbol_.end() ? nullptr : &it->second;
}

const Market& Markets::market(std::string_view symbol) const {
  if (const Market* m = find(symbol)) return *m;
  throw_error(ErrorKind::BadSymbol, "binanceusdm does not have market symbol " + std::string(symbol));
}

const Market* Markets::find_by_id(std::string_view id) const {
  const auto it = id_to_symbol_.find(id);
  return it == id_to_symbol_.end() ? nullptr : find(it->second);
}

std::string Markets::symbol_of(std::string_view id) const {
  const auto it = id_to_symbol_.find(id);
  return it == id_to_symbol_.end() ? std::string(id) : it->second;
}

std::string amount_to_precision(const Market& market, double amount) {
  const auto value = Decimal::from_double(amount);
  if (!value)
    throw_error(ErrorKind::InvalidOrder, "binanceusdm amount of " + market.symbol + " must be a finite number");
  Decimal result = *value;
  if (const auto step = positive_step(market.step_size)) {
    // A difference of quantities (a fill's rest, 0.106 - 0.05) can land a
    // hair below a whole step in binary (0.05599999999999999): it is that
    // step, not one less. Within a millionth of a step counts as on it.
    const auto tolerance = Decimal::parse(market.step_size + "e-6");
    // At step 0.001 the tolerance is 0.000000001: 0.05599999999999999 first rounds to 0.056 and
    // then truncates to 0.056, where truncating alone would give 0.055. A real remainder survives
    // the first rounding, so 0.0016 still becomes 0.001.
    result = within_digits(market, "amount", market.step_size, [&] {
      return (tolerance ? value->round_half_up_to(*tolerance) : *value).truncate_to(*step);
    });
  }
  // Catches amounts smaller than one step as well as a plain zero: 0.0004 at 0.001 truncates to 0.
  if (result.is_zero())
    throw_error(ErrorKind::InvalidOrder, "binanceusdm amount of " + market.symbol +
                                             " must be greater than minimum amount precision of " +
                                             (market.step_size.empty() ? std::string("0") : market.step_size));
  return result.text();
}

std::string price_to_precision(const Market& market, double price) {
  const auto value = Decimal::from_double(price);
  if (!value)
    throw_error(ErrorKind::InvalidOrder, "binanceusdm price of " + market.symbol + " must be a finite number");
  // Without a usable tick the price goes out unrounded. Unlike for amounts, a result of zero is
  // not refused here.
  if (const auto tick = positive_step(market.tick_size))
    return within_digits(market, "price", market.tick_size, [&] { return value->round_half_up_to(*tick); }).text();
  return value->text();
}

bool is_unified_symbol(std::string_view s) {
  // Moves i past upper-case letters and digits and reports whether there was at least one, so
  // empty parts fail.
  auto run = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
    return i > start;
  };
  std::size_t i = 0;
  if (!run(i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!run(i)) return false;
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  ++i;
  // The last run must end the text: "BTC/USDT:USDT" stops at 13, its length, while a dated symbol
  // stops at the "-" and is refused.
  return run(i) && i == s.size();
}

std::string perpetual_id(std::string_view symbol) {
  if (!is_unified_symbol(symbol))
    throw_error(ErrorKind::BadSymbol, "binanceusdm does not have market symbol " + std::string(symbol));
  const auto slash = symbol.find('/');
  const auto colon = symbol.find(':');
  // For "SOL/USDT:USDT" slash is 3 and colon 8, so four characters follow the slash: "USDT".
  // Without a colon the count is huge and substr stops at the end of the text.
  return std::string(symbol.substr(0, slash)) + std::string(symbol.substr(slash + 1, colon - slash - 1));
}

}  // namespace orvane::exchange
