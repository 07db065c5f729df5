/*
 * Turns the text of an exchange answer into a JSON tree, and such trees into records with one
 * fixed set of keys. `read_answer` comes first and reports trouble through `fault` instead of
 * throwing; the parsers then take the tree and pull fields out with `text_field`, `number_field`
 * and `int_field`, which treat an absent or null field as nothing. Positions, balances and orders
 * tolerate missing fields, while order books, tickers and candles throw BadResponse when the
 * answer has the wrong outer shape. `signed_size` goes the other way and reads a size back out of
 * a finished or raw position. No function keeps state between calls.
 */
#include "exchange/records.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "exchange/errors.hpp"
#include "exchange/json_tree.hpp"

namespace orvane::exchange {
namespace {

// Succeeds only when the whole trimmed text is one number: " 1.50 " gives 1.5, while "1.5x" and a
// blank text give nothing. The casts to unsigned char matter because isspace is undefined for
// negative char values.
std::optional<double> read_number(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // from_chars accepts a minus sign but no plus sign, so a leading plus has to go first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Without the pointer check, from_chars would accept "12abc" as 12, as it stops quietly at the
  // first character it cannot use.
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

Json num_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A value that is not text comes back as its JSON form, so a numeric id 123 reads as "123". Absent
// and null both give an empty text, which callers use as "not there".
std::string text_field(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

[[noreturn]] void out_of_range(std::string_view what) {
  throw_error(ErrorKind::BadResponse, "binanceusdm answer with " + std::string(what) + " beyond a 64-bit integer");
}

// A number, or a text that holds an integer, as a whole number; nothing for
// anything else. Throws for one beyond a 64-bit integer.
std::optional<std::int64_t> whole(const Json& v, std::string_view what) {
  // Must stand before the signed test, since is_number_integer also holds for unsigned values:
  // 2^63 read as a signed integer would turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out_of_range(what);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) {
    // 2^63 is exact as a double; every double below it converts.
    const double d = v.get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    // The upper bound is exclusive because 2^63 itself does not fit. The cast below is undefined
    // outside this range; inside it, 12.9 becomes 12 and -12.9 becomes -12.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) out_of_range(what);
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // Tested before the overflow: from_chars runs past all digits even when they do not fit, so
    // "99999999999999999999" goes on to throw, whereas "12.5" stops at the point and is simply not
    // an integer. Unlike `read_number`, nothing is trimmed here, so " 12" gives nothing.
    if (r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) out_of_range(what);
    if (r.ec == std::errc{}) return n;
  }
  return std::nullopt;
}

// The key doubles as the name of the value in the overflow error. A null or unreadable value gives
// nothing, just like an absent one.
std::optional<std::int64_t> int_field(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return whole(*it, key);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Writes both keys in every case, so a record without a time carries two nulls rather than lacking
// the keys. A time outside the range of `iso8601` throws, and with it the whole record fails.
void time_fields(Json& j, std::optional<std::int64_t> ms) {
  j["timestamp"] = ms ? Json(*ms) : Json(nullptr);
  j["datetime"] = ms ? Json(iso8601(*ms)) : Json(nullptr);
}

// A status not listed passes through in lower case instead of failing, so readers of `status` must
// expect values beyond the mapped ones.
std::string order_status(const std::string& s) {
  if (s == "NEW" || s == "PARTIALLY_FILLED") return "open";
  if (s == "FILLED") return "closed";
  if (s == "CANCELED") return "canceled";
  if (s == "EXPIRED" || s == "EXPIRED_IN_MATCH") return "expired";
  if (s == "REJECTED") return "rejected";
  return lower(s);
}

// An absent or null side is an empty list, but a malformed one throws: a single bad level rejects
// the whole book rather than leaving a gap in it. Prices and amounts may come as text or as
// numbers.
Json levels(const Json& raw, const char* key) {
  Json out = Json::array();
  const auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return out;
  if (!it->is_array()) throw_error(ErrorKind::BadResponse, std::string("binanceusdm order book side is not a list: ") + key);
  for (const Json& level : *it) {
    if (!level.is_array() || level.size() != 2)
      throw_error(ErrorKind::BadResponse, "binanceusdm order book level without exactly two values");
    Json pair = Json::array();
    for (const Json& v : level) {
      std::optional<double> d;
      if (v.is_string()) d = read_number(v.get<std::string>());
      else if (v.is_number()) d = v.get<double>();
      if (!d) throw_error(ErrorKind::BadResponse, "binanceusdm order book level that is not a number");
      pair.push_back(*d);
    }
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace

// Three outcomes: an unreadable body leaves `json` empty with the reader's fault; a code that does
// not fit an int leaves `json` empty with a fault of its own; otherwise `json` is set, along with
// `code` and `msg` where a map carries them. A `code` given as text is ignored.
Answer read_answer(std::string_view body) {
  JsonRead read = read_json(body, kMaxAnswerDepth);
  Answer answer;
  answer.fault = std::move(read.fault);
  if (!read.value) return answer;
  if (read.value->is_object()) {
    const Json& map = *read.value;
    if (const auto it = map.find("code"); it != map.end() && it->is_number_integer()) {
      constexpr auto kMin = std::numeric_limits<int>::min();
      constexpr auto kMax = std::numeric_limits<int>::max();
      // Signed and unsigned values are compared in their own types, because an unsigned value
      // above the signed 64-bit range would wrap on conversion and could appear to fit.
      const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
                                                 : it->get<std::int64_t>() >= kMin && it->get<std::int64_t>() <= kMax;
      if (!fits) {
        answer.fault = "an error code beyond the exchange's codes";
        return answer;
      }
      answer.code = it->get<int>();
    }
    if (const auto it = map.find("msg"); it != map.end() && it->is_string()) answer.msg = it->get<std::string>();
  }
  // Has to come last: `map` above refers into `read.value`, which this move empties.
  answer.json = std::move(read.value);
  return answer;
}

// Tries whole seconds first, then the date form. "120" gives 120, a date already past gives 0, and
// "-5" gives nothing because the minus sign fails the digits test and the text is no date.
std::optional<double> retry_after_seconds(const std::string& value, double wall_now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t secs = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (r.ec != std::errc{}) return kMaxRetryAfterSeconds;  // more digits than 64 bits hold
    return std::min(static_cast<double>(secs), kMaxRetryAfterSeconds);
  }
  std::tm tm{};
  if (strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm))
    return std::clamp(static_cast<double>(timegm(&tm)) - wall_now, 0.0, kMaxRetryAfterSeconds);
  return std::nullopt;
}

// Zero is a value here, not an absence: "0" gives 0.0, and callers that want zero to mean "none"
// test for it themselves. Booleans, lists and maps give nothing.
std::optional<double> number_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return read_number(it->get<std::string>());
  return std::nullopt;
}

// The strict form of `whole`: where that returns nothing, this throws, so a caller always gets a
// value or an exception.
std::int64_t whole_number(const Json& value, std::string_view what) {
  if (const auto n = whole(value, what)) return *n;
  throw_error(ErrorKind::BadResponse, "binanceusdm answer with " + std::string(what) + " that is not a whole number");
}

std::string iso8601(std::int64_t ms) {
  // Also keeps the year within four digits, which the fixed-width format below relies on.
  if (ms < kMinTimeMs || ms > kMaxTimeMs)
    throw_error(ErrorKind::BadResponse,
                "binanceusdm answer with a time of " + std::to_string(ms) + " ms, outside the years 1 to 9999");
  // Rounds down, not toward zero, so the milliseconds stay within 0 to 999 before 1970 too. For -1
  // ms: (-1 - 999) / 1000 = -1 s, and -1 + 1000 = 999 ms, hence 1969-12-31T23:59:59.999Z. For
  // -1000 ms it is -1999 / 1000 = -1 s and 0 ms.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int millis = static_cast<int>(ms - secs * 1000);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Four-digit years also before 1000, which strftime's %Y does not pad.
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return out;
}

// Splits the signed amount into a size and a side: -3 in one-way mode becomes `contracts` 3 and
// `side` "short", which `signed_size` joins to -3 again. With `markets` null, `symbol` stays the
// exchange's own id.
Json parse_position(const Json& raw, const Markets* markets) {
  const std::string id = text_field(raw, "symbol");
  const double amt = number_field(raw, "positionAmt").value_or(0.0);
  const std::string position_side = text_field(raw, "positionSide");
  Json side = nullptr;
  // An explicit LONG or SHORT outranks the sign of the amount, so such a position has a side even
  // at size 0. For any other value the sign decides, and 0 leaves null.
  if (position_side == "LONG") side = "long";
  else if (position_side == "SHORT") side = "short";
  else if (amt > 0) side = "long";
  else if (amt < 0) side = "short";

  // Either field being non-zero is enough; when both are absent or zero the position counts as
  // cross.
  const bool isolated =
      number_field(raw, "isolatedMargin").value_or(0.0) != 0.0 || number_field(raw, "isolatedWallet").value_or(0.0) != 0.0;
  const auto notional = number_field(raw, "notional");

  Json p = Json::object();
  p["info"] = raw;
  p["symbol"] = markets ? markets->symbol_of(id) : id;
  p["contracts"] = std::fabs(amt);
  p["contractSize"] = 1.0;
  p["side"] = side;
  // An absent entry price becomes 0, unlike the mark price and the fields after it, which become
  // null.
  p["entryPrice"] = number_field(raw, "entryPrice").value_or(0.0);
  p["markPrice"] = num_or_null(number_field(raw, "markPrice"));
  p["notional"] = notional ? Json(std::fabs(*notional)) : Json(nullptr);
  p["unrealizedPnl"] = num_or_null(number_field(raw, "unRealizedProfit"));
  p["liquidationPrice"] = num_or_null(number_field(raw, "liquidationPrice"));
  p["initialMargin"] = num_or_null(number_field(raw, "initialMargin"));
  p["maintenanceMargin"] = num_or_null(number_field(raw, "maintMargin"));
  p["marginMode"] = isolated ? "isolated" : "cross";
  p["hedged"] = !position_side.empty() && position_side != "BOTH";
  time_fields(p, int_field(raw, "updateTime"));
  return p;
}

// Accepts both a raw exchange position and the result of `parse_position`. The errors are
// std::invalid_argument, not BadResponse, so a caller has to catch them separately.
double signed_size(const Json* record) {
  if (!record || record->is_null() || (record->is_object() && record->empty())) return 0.0;
  if (!record->is_object()) throw std::invalid_argument("position record is not a map");
  const Json* raw = nullptr;
  // The key's presence decides, not its value: a null `positionAmt` gives 0 even when `contracts`
  // holds a size. The contains test is also what allows operator[] on a const map, which must not
  // be used with an absent key.
  if (record->contains("positionAmt")) raw = &(*record)["positionAmt"];
  else if (record->contains("contracts")) raw = &(*record)["contracts"];

  double value = 0.0;
  if (raw && !raw->is_null()) {
    if (raw->is_number()) {
      value = raw->get<double>();
    } else if (raw->is_boolean()) {
      value = raw->get<bool>() ? 1.0 : 0.0;
    } else if (raw->is_string()) {
      const std::string s = raw->get<std::string>();
      if (!s.empty()) {
        const auto v = read_number(s);
        if (!v) throw std::invalid_argument("position size is not a number: " + excerpt(s));
        value = *v;
      }
    } else if (!raw->empty()) {
      throw std::invalid_argument(std::string("position size is not a number but of type ") + raw->type_name());
    }
  }
  std::string side;
  if (const auto it = record->find("side"); it != record->end() && it->is_string()) side = it->get<std::string>();
  // Only a positive value is turned. Contracts 3 with side "short" gives -3, and a `positionAmt`
  // of -3 with the same side stays -3.
  if (lower(side) == "short" && value > 0) value = -value;
  return value;
}

// Writes each asset twice, once under its own code and once in the three maps by kind. An answer
// without an `assets` list still yields those three maps, empty.
Json parse_balance(const Json& raw) {
  Json b = Json::object();
  b["info"] = raw;
  Json free = Json::object(), used = Json::object(), total = Json::object();
  const auto assets = raw.find("assets");
  if (assets != raw.end() && assets->is_array()) {
    for (const Json& a : *assets) {
      const std::string code = text_field(a, "asset");
      // Without a code there is no key to file the entry under.
      if (code.empty()) continue;
      // Falls back from margin balance to wallet balance to 0, and the free amount falls back to
      // the total, so an asset with no available balance shows nothing as used. With 100 in margin
      // and 70 available, `used` is 30.
      const double t = number_field(a, "marginBalance").value_or(number_field(a, "walletBalance").value_or(0.0));
      const double f = number_field(a, "availableBalance").value_or(t);
      Json entry = Json::object();
      entry["free"] = f;
      entry["used"] = t - f;
      entry["total"] = t;
      b[code] = entry;
      free[code] = f;
      used[code] = t - f;
      total[code] = t;
    }
  }
  // Stored after the loop, so these three keys hold the maps even if an asset code were the same
  // word.
  b["free"] = std::move(free);
  b["used"] = std::move(used);
  b["total"] = std::move(total);
  return b;
}

// Tolerates partial answers: an absent number becomes null, and absent text becomes an empty text,
// except for `timeInForce`, which becomes null.
Json parse_order(const Json& raw, const Markets* markets) {
  const std::string id = text_field(raw, "symbol");
  const std::string tif = text_field(raw, "timeInForce");
  std::string type = text_field(raw, "origType");
  // `origType` wins over `type` when both are present; `type` is only the fallback.
  if (type.empty()) type = text_field(raw, "type");
  const auto amount = number_field(raw, "origQty");
  const auto filled = number_field(raw, "executedQty");
  const auto price = number_field(raw, "price");
  const auto average = number_field(raw, "avgPrice");
  const auto stop = number_field(raw, "stopPrice");
  auto created = int_field(raw, "time");
  const auto updated = int_field(raw, "updateTime");
  // An answer without a creation time uses its update time for `timestamp`, so that is null only
  // when both are absent.
  if (!created) created = updated;
  const auto reduce = raw.find("reduceOnly");

  Json o = Json::object();
  o["info"] = raw;
  o["id"] = text_field(raw, "orderId");
  o["clientOrderId"] = text_field(raw, "clientOrderId");
  time_fields(o, created);
  o["lastUpdateTimestamp"] = updated ? Json(*updated) : Json(nullptr);
  o["symbol"] = markets ? markets->symbol_of(id) : id;
  o["type"] = lower(type);
  o["timeInForce"] = tif.empty() ? Json(nullptr) : Json(tif);
  o["postOnly"] = tif == "GTX";
  // Accepts a JSON boolean or the exact text "true"; anything else, including absence, is false.
  o["reduceOnly"] = reduce != raw.end() && (reduce->is_boolean() ? reduce->get<bool>() : text_field(raw, "reduceOnly") == "true");
  o["side"] = lower(text_field(raw, "side"));
  // Zero means "no price" here, so it becomes null, as do a zero trigger price and a zero average.
  // Amount, filled and cost keep their zeros.
  o["price"] = (price && *price > 0) ? Json(*price) : Json(nullptr);
  o["triggerPrice"] = (stop && *stop > 0) ? Json(*stop) : Json(nullptr);
  o["amount"] = num_or_null(amount);
  o["cost"] = num_or_null(number_field(raw, "cumQuote"));
  o["average"] = (average && *average > 0) ? Json(*average) : Json(nullptr);
  o["filled"] = num_or_null(filled);
  // Needs both operands: an amount of 1 with 0.25 filled leaves 0.75, and with either one absent
  // the result is null rather than a guess.
  o["remaining"] = (amount && filled) ? Json(*amount - *filled) : Json(nullptr);
  o["status"] = order_status(text_field(raw, "status"));
  o["fee"] = nullptr;
  o["trades"] = Json::array();
  return o;
}

Json parse_order_book(const Json& raw, const std::string& symbol) {
  if (!raw.is_object()) throw_error(ErrorKind::BadResponse, "binanceusdm order book answer is not a map");
  // `T` is preferred and `E` used only when `T` is absent or unreadable; with neither, both time
  // keys are null.
  auto ts = int_field(raw, "T");
  if (!ts) ts = int_field(raw, "E");
  Json b = Json::object();
  b["symbol"] = symbol;
  b["bids"] = levels(raw, "bids");
  b["asks"] = levels(raw, "asks");
  time_fields(b, ts);
  const auto nonce = int_field(raw, "lastUpdateId");
  b["nonce"] = nonce ? Json(*nonce) : Json(nullptr);
  return b;
}

Json parse_ticker(const Json& raw, const std::string& symbol) {
  if (!raw.is_object()) throw_error(ErrorKind::BadResponse, "binanceusdm ticker answer is not a map");
  const auto open = number_field(raw, "openPrice");
  const auto last = number_field(raw, "lastPrice");
  Json t = Json::object();
  t["symbol"] = symbol;
  time_fields(t, int_field(raw, "closeTime"));
  t["high"] = num_or_null(number_field(raw, "highPrice"));
  t["low"] = num_or_null(number_field(raw, "lowPrice"));
  t["bid"] = num_or_null(number_field(raw, "bidPrice"));
  t["ask"] = num_or_null(number_field(raw, "askPrice"));
  t["vwap"] = num_or_null(number_field(raw, "weightedAvgPrice"));
  t["open"] = num_or_null(open);
  t["close"] = num_or_null(last);
  t["last"] = num_or_null(last);
  t["previousClose"] = nullptr;
  t["change"] = num_or_null(number_field(raw, "priceChange"));
  t["percentage"] = num_or_null(number_field(raw, "priceChangePercent"));
  // The midpoint of open and last, not a traded average: 100 and 110 give 105. The volume-weighted
  // price is under `vwap`.
  t["average"] = (open && last) ? Json((*open + *last) / 2.0) : Json(nullptr);
  t["baseVolume"] = num_or_null(number_field(raw, "volume"));
  t["quoteVolume"] = num_or_null(number_field(raw, "quoteVolume"));
  t["info"] = raw;
  return t;
}

// All or nothing: one bad row throws and no candles are returned. Rows keep the order of the
// answer, and an empty list gives an empty vector.
std::vector<Candle> parse_ohlcv(const Json& raw) {
  if (!raw.is_array()) throw_error(ErrorKind::BadResponse, "binanceusdm candle answer is not a list");
  std::vector<Candle> out;
  out.reserve(raw.size());
  for (const Json& row : raw) {
    // At least six values are required and later ones are ignored. The time must be a JSON
    // integer, so the `whole_number` call below can fail only for one beyond a signed 64-bit
    // integer.
    if (!row.is_array() || row.size() < 6 || !row[0].is_number_integer())
      throw_error(ErrorKind::BadResponse, "binanceusdm candle row without time, open, high, low, close, volume");
    Candle c;
    c.open_time_ms = whole_number(row[0], "a candle time");
    // Order matters: entry i receives column i + 1, since column 0 is the time.
    double* fields[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
    for (std::size_t i = 0; i < 5; ++i) {
      const Json& v = row[i + 1];
      std::optional<double> d;
      if (v.is_string()) d = read_number(v.get<std::string>());
      else if (v.is_number()) d = v.get<double>();
      if (!d) throw_error(ErrorKind::BadResponse, "binanceusdm candle value that is not a number");
      *fields[i] = *d;
    }
    out.push_back(c);
  }
  return out;
}

FeeRates fee_rates_for_tier(int tier) {
  // The exchange's published USDT-M schedule by VIP tier, without discounts.
  static constexpr FeeRates kTiers[] = {
      {0.0002, 0.0004},   {0.00016, 0.0004},  {0.00014, 0.00035}, {0.00012, 0.00032}, {0.0001, 0.0003},
      {0.00008, 0.00027}, {0.00006, 0.00025}, {0.00004, 0.00022}, {0.00002, 0.0002},  {0.0, 0.00017},
  };
  // An unknown tier gets the rates of tier 0, the highest in the table, so a fee estimate errs on
  // the high side. The table covers tiers 0 to 9; -1 and 10 both land here.
  if (tier < 0 || tier >= static_cast<int>(std::size(kTiers))) return kTiers[0];
  return kTiers[tier];
}

}  // namespace orvane::exchange
