/*
 * Answers the fake exchange's requests from one in-memory market and account. A request enters
 * through handle, which splits off and checks the signature, picks a scripted fault, lets route
 * find the endpoint and logs the outcome. Orders go through place_order, which checks everything
 * before it changes anything, then books each fill with apply_fill and lets track keep the set of
 * open orders in step with the status. The mutex mu_ guards all of this state: handle, the setters
 * and the getters take it, while route, place_order, now_ms and the JSON builders rely on their
 * caller holding it.
 */
#include "tests/fake_exchange/fake_market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "exchange/decimal.hpp"
#include "exchange/signing.hpp"

namespace orvane::fake {

using exchange::Decimal;

namespace {

// The exchange's answers to the refusals the fake knows, code and text.
constexpr int kUnknown = -1000;
constexpr int kInvalidTimestamp = -1021;
constexpr int kInvalidSignature = -1022;
constexpr int kIllegalChars = -1100;
constexpr int kMandatoryParam = -1102;
constexpr int kBadPrecision = -1111;
constexpr int kInvalidTimeInForce = -1115;
constexpr int kInvalidOrderType = -1116;
constexpr int kInvalidSide = -1117;
constexpr int kBadSymbol = -1121;
constexpr int kBadRecvWindow = -1131;
constexpr int kCancelRejected = -2011;
constexpr int kBadApiKeyFormat = -2014;
constexpr int kRejectedKey = -2015;
constexpr int kMarginInsufficient = -2019;
constexpr int kReduceOnlyRejected = -2022;
constexpr int kQtyNotPositive = -4003;
constexpr int kQtyBelowMin = -4004;
constexpr int kQtyAboveMax = -4005;
constexpr int kPriceBelowMin = -4013;
constexpr int kPriceOffTick = -4014;
constexpr int kBadClientOrderId = -4015;
constexpr int kPriceAboveMax = -4016;
constexpr int kQtyOffStep = -4023;
constexpr int kLeverageNotValid = -4028;
constexpr int kPositionSideMismatch = -4061;
constexpr int kDuplicateClientOrderId = -4116;
constexpr int kNotionalTooSmall = -4164;
constexpr int kFokNotFilled = -5021;
constexpr int kPostOnlyWouldTrade = -5022;
constexpr int kBadPath = -5000;

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits at '&' and '=' before decoding, so an encoded '&' or '=' inside a value stays part of
// that value. Order and duplicates are kept, empty pieces are skipped: "a=1&&b" gives a with "1"
// and b with an empty value.
Params parse_form(const std::string& text) {
  Params out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    const std::string part = text.substr(pos, amp - pos);
    if (!part.empty()) {
      const auto eq = part.find('=');
      // Without '=' eq is npos, and substr(0, npos) takes the whole piece as the key.
      out.emplace_back(exchange::url_decode(part.substr(0, eq)),
                       eq == std::string::npos ? std::string() : exchange::url_decode(part.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

// The first match wins. handle puts the query parameters before those of the body, so a key sent
// in both places takes its query value.
std::optional<std::string> get(const Params& p, const std::string& key) {
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return std::nullopt;
}

// The text without its "signature=..." pair; the pair's value goes to `sig`.
std::string without_signature(const std::string& text, std::optional<std::string>& sig) {
  // Works on the raw text, not on decoded pairs, because the HMAC covers the bytes as they were
  // sent. Stepping from one pair start to the next keeps a key that merely ends in "signature"
  // from matching.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    // 10 is the length of "signature=", used here for the comparison and below to cut out the
    // value.
    if (text.compare(pos, 10, "signature=") == 0) {
      sig = text.substr(pos + 10, amp - pos - 10);
      // One separator has to go along with the pair. "a=1&signature=ab&b=2" becomes "a=1&" plus
      // "b=2"; with the pair at the end, "a=1&signature=ab" leaves "a=1&", whose last '&' is then
      // removed.
      std::string out = text.substr(0, pos);
      if (amp < text.size()) out += text.substr(amp + 1);
      else if (!out.empty() && out.back() == '&') out.pop_back();
      return out;
    }
    pos = amp + 1;
  }
  return text;
}

// Fixed-point text, the form in which the exchange sends prices and quantities: 60000 with 2
// decimals gives "60000.00". Text beyond 63 characters would be cut at the buffer's end.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string shortest(double v) { return exchange::decimal_text(v); }

// Builds the body as an object with "code" and "msg"; handle reads the code back out of it for the
// log.
FakeReply error_reply(int status, int code, const std::string& msg) {
  Json b = Json::object();
  b["code"] = code;
  b["msg"] = msg;
  return FakeReply{status, b.dump(), std::nullopt, {}, false, false, {}};
}

FakeReply json_reply(const Json& body) { return FakeReply{200, body.dump(), std::nullopt, {}, false, false, {}}; }

std::string missing(const std::string& name) {
  return "Mandatory parameter '" + name + "' was not sent, was empty/null, or malformed.";
}

// Rounds halves away from zero. It removes the residue of binary arithmetic, so that 0.1 + 0.2 at
// three decimals is 0.3 again and sums of fills can be compared with order quantities.
double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// Builds the market a new instance starts with. The limits are kept as decimal text, since
// exchange_info sends them as they stand and place_order parses them for exact checks.
std::vector<FakeMarket::Symbol> default_symbols() {
  auto sym = [](std::string id, std::string base, std::string tick, std::string step, std::string min_qty,
                std::string max_qty, std::string market_max, std::string min_price, std::string max_price,
                std::string notional, int pd, int qd, double mark) {
    FakeMarket::Symbol s;
    s.id = std::move(id);
    s.base = std::move(base);
    s.quote = "USDT";
    s.contract_type = "PERPETUAL";
    s.tick = std::move(tick);
    // The copy has to come before the move on the next line, which leaves the argument without its
    // value. Both steps start out equal; place_order picks one by order type.
    s.step = step;
    s.market_step = std::move(step);
    s.min_qty = std::move(min_qty);
    s.max_qty = std::move(max_qty);
    s.market_max_qty = std::move(market_max);
    s.min_price = std::move(min_price);
    s.max_price = std::move(max_price);
    s.min_notional = std::move(notional);
    // These decimals serve twice: as the precision limit for incoming orders and as the format of
    // outgoing numbers. They may be finer than the tick: BTCUSDT has a tick of 0.10 but 2 price
    // decimals.
    s.price_decimals = pd;
    s.qty_decimals = qd;
    s.mark = s.last = mark;
    // For BTCUSDT with a tick of 0.1 this yields bids at 59999.9, 59999.8 and 59999 and asks at
    // 60000, 60000.1 and 60001, so the best ask equals the mark.
    const double t = Decimal::parse(s.tick)->to_double();
    // A one-tick spread at the mark, three levels a side.
    s.bids = {{round_to(mark - t, pd), 2.0}, {round_to(mark - 2 * t, pd), 4.0}, {round_to(mark - 10 * t, pd), 10.0}};
    s.asks = {{mark, 1.5}, {round_to(mark + t, pd), 3.0}, {round_to(mark + 10 * t, pd), 10.0}};
    return s;
  };
  std::vector<FakeMarket::Symbol> v;
  v.push_back(sym("BTCUSDT", "BTC", "0.10", "0.001", "0.001", "1000", "120", "556.80", "4529764", "100", 2, 3, 60000.0));
  v.push_back(sym("ETHUSDT", "ETH", "0.01", "0.001", "0.001", "10000", "2000", "39.86", "306177", "20", 2, 3, 3000.0));
  v.push_back(sym("SOLUSDT", "SOL", "0.0100", "1", "1", "1000000", "5000", "0.4200", "6857", "5", 4, 0, 150.0));
  v.push_back(sym("BNBUSDT", "BNB", "0.010", "0.01", "0.01", "100000", "2000", "6.600", "100000", "5", 3, 2, 600.0));
  // Built like the perpetuals, then given its own contract type and a delivery time.
  auto dated = sym("BTCUSDT_250627", "BTC", "0.1", "0.001", "0.001", "500", "50", "576.3", "1000000", "5", 1, 3, 60500.0);
  dated.contract_type = "CURRENT_QUARTER";
  dated.delivery_ms = 1751011200000;  // 2025-06-27 08:00 UTC
  v.push_back(dated);
  return v;
}

// Returns 1 and sets ms for a known interval; otherwise returns 0 and leaves ms alone. The
// comparison is case-sensitive, as "1m" is a minute and "1M" a month, counted here as 30 days.
int interval_ms_count(const std::string& interval, std::int64_t& ms) {
  static const std::pair<const char*, std::int64_t> kIntervals[] = {
      {"1m", 60000},       {"3m", 180000},      {"5m", 300000},       {"15m", 900000},      {"30m", 1800000},
      {"1h", 3600000},     {"2h", 7200000},     {"4h", 14400000},     {"6h", 21600000},     {"8h", 28800000},
      {"12h", 43200000},   {"1d", 86400000},    {"3d", 259200000},    {"1w", 604800000},    {"1M", 2592000000}};
  for (const auto& [name, v] : kIntervals)
    if (interval == name) {
      ms = v;
      return 1;
    }
  return 0;
}

// Anything but a JSON object, an empty body included, becomes an empty object, so the control
// paths fall back to their defaults instead of failing on the parse.
Json control_json(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

// Entries that are not pairs are dropped without an error. The order is kept, so the caller has to
// send the best level first.
std::vector<Level> levels_from(const Json& j) {
  std::vector<Level> out;
  if (!j.is_array()) return out;
  for (const Json& l : j)
    if (l.is_array() && l.size() == 2) out.push_back({l[0].get<double>(), l[1].get<double>()});
  return out;
}

}  // namespace

std::optional<std::string> LoggedRequest::param(const std::string& key) const { return get(params, key); }

// The wallet and the fee tier start from the config and then live in members of their own, which
// the setters and fills change.
FakeMarket::FakeMarket(const FakeConfig& config)
    : config_(config),
      symbols_(default_symbols()),
      clock_([] {
        // Seconds since the epoch as a double, the same unit that set_clock expects from its
        // replacement.
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      }),
      wallet_(config.usdt_balance),
      fee_tier_(config.fee_tier) {}

// Rounds to whole milliseconds and then adds the skew: a clock at 1700000000.1234 with a skew of
// 500 gives 1700000000623. Timestamps of answers, the recvWindow check and the position lag all
// use this clock, so a test that sets it moves them together.
std::int64_t FakeMarket::now_ms() const { return static_cast<std::int64_t>(std::llround(clock_() * 1000.0)) + skew_ms_; }

// Exact match on the exchange id; nullptr when there is none. The pointer leads into the shared
// symbol table, so use it while mu_ is held.
FakeMarket::Symbol* FakeMarket::symbol(const std::string& id) {
  for (auto& s : symbols_)
    if (s.id == id) return &s;
  return nullptr;
}

const FakeMarket::Symbol* FakeMarket::symbol(const std::string& id) const {
  for (const auto& s : symbols_)
    if (s.id == id) return &s;
  return nullptr;
}

// --- one request ------------------------------------------------------------------

FakeReply FakeMarket::handle(const FakeRequest& r) {
  // Control paths branch off before the lock because the methods they call take mu_ themselves.
  // They therefore skip signature checks, faults and the request log.
  if (config_.control_api && r.path.rfind("/_fake/", 0) == 0) return control(r);

  // Held until the answer is complete, so requests are carried out one after another and a test's
  // setters cannot change the market in the middle of one.
  std::lock_guard lock(mu_);
  std::optional<std::string> sig_query, sig_body;
  const std::string query = without_signature(r.query, sig_query);
  // A GET body or a JSON body is not read as parameters, but it still counts in full towards the
  // signed text below.
  const bool form_body = r.method != "GET" && r.content_type.find("json") == std::string::npos;
  const std::string body = form_body ? without_signature(r.body, sig_body) : r.body;

  Params params = parse_form(query);
  if (form_body)
    for (auto& kv : parse_form(body)) params.push_back(std::move(kv));

  LoggedRequest log;
  log.method = r.method;
  log.path = r.path;
  log.params = params;
  // Looks at the raw query, so a signature sent there is enough to make this false even when the
  // other parameters are in the body.
  log.params_in_body = r.query.empty() && !r.body.empty();
  log.api_key_sent = r.api_key.has_value();
  log.connection = r.connection;
  // A signature in the query takes precedence over one in the body.
  const std::optional<std::string>& sig = sig_query ? sig_query : sig_body;
  if (sig) {
    // Recorded before the comparison, so invalid signatures are in the list as well.
    signatures_.push_back(*sig);
    // The exchange signs the query string followed by the body.
    const std::string expected = exchange::hmac_sha256_hex(config_.api_secret, query + body);
    // Lowered first, so that a signature sent in upper-case hex compares the same as one in lower
    // case.
    std::string given = *sig;
    std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
    log.signature = given == expected ? LoggedRequest::Signature::Valid : LoggedRequest::Signature::Invalid;
  }

  // Takes the first matching fault in the order they were added. With skip 2 and times 1, two
  // matching requests count skip down to 0, the third gets the fault and sets times to 0, and the
  // fourth is answered normally. A used-up fault stays in the list until clear_faults and is
  // passed over.
  Fault* fault = nullptr;
  for (auto& f : faults_) {
    if (f.times == 0) continue;
    if (!f.method.empty() && f.method != r.method) continue;
    // The path has to match exactly; unlike an empty method, an empty path does not stand for any.
    if (f.path != r.path) continue;
    // A parameter the request lacks compares unequal, so each listed one must be present with that
    // value. An empty list matches every request.
    if (!std::all_of(f.params.begin(), f.params.end(), [&](const auto& kv) { return get(params, kv.first) == kv.second; }))
      continue;
    // A skipped fault lets the search go on, so a later fault may still take this request. One
    // that applies ends the search, and the faults after it do not count the request.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    // The pointer into faults_ stays good for the rest of the method, because add_fault and
    // clear_faults need the lock held here.
    fault = &f;
    // A negative count is left as it is, which makes the fault last until it is cleared.
    if (f.times > 0) --f.times;
    break;
  }

  // Builds the scripted answer from the first of these that is set: the echo, the raw body, the
  // error code, or else an empty body. The echo uses the query and body as received, signature and
  // key included.
  auto scripted = [&](const Fault& f) {
    FakeReply reply;
    reply.status = f.http_status;
    if (f.echo_request) {
      Json b = Json::object();
      b["code"] = f.code.value_or(kUnknown);
      b["msg"] = "echo " + r.method + " " + r.path + "?" + r.query + " body=" + r.body +
                 " key=" + r.api_key.value_or("");
      reply.body = b.dump();
    } else if (!f.raw_body.empty()) {
      reply.body = f.raw_body;
    } else if (f.code) {
      Json b = Json::object();
      b["code"] = *f.code;
      b["msg"] = f.msg;
      reply.body = b.dump();
    } else {
      reply.body.clear();
    }
    return reply;
  };

  // An expiring order is the exchange's own answer, not a scripted one.
  const bool scripts = fault && !fault->pass_through && !fault->expire;
  FakeReply reply;
  // A plain fault replaces the work: route is not called, so no order is placed and nothing else
  // changes.
  if (scripts && !fault->after_processing) {
    reply = scripted(*fault);
  } else {
    // Only an expiring fault is handed on, because it alters how the order executes rather than
    // what is sent back.
    reply = route(r, params, log, fault && fault->expire ? fault : nullptr);
    // With after_processing the request has taken effect by now; just its answer is replaced, so a
    // client sees an error for an order that exists.
    if (scripts) reply = scripted(*fault);
  }
  // The transport effects apply to every chosen fault, also to those that pass the normal answer
  // through or expire an order.
  if (fault) {
    if (fault->retry_after_seconds) reply.retry_after = fault->retry_after_seconds;
    reply.location = fault->location;
    reply.delay = fault->delay;
    reply.drop = fault->drop;
    reply.close_after = fault->close_after;
  }

  // A dropped connection delivers no status to the client, so the log shows 0.
  log.status = reply.drop ? 0 : reply.status;
  // The code is read from the finished body, which logs scripted errors and those of route alike.
  // A body that is not JSON leaves the code empty.
  if (reply.status >= 400) {
    const Json b = Json::parse(reply.body, nullptr, false);
    if (b.is_object() && b.contains("code") && b["code"].is_number_integer()) log.code = b["code"].get<int>();
  }
  log_.push_back(std::move(log));
  return reply;
}

// Returns the first refusal, or nothing when the request may proceed. The key is checked before
// the signature and the signature before the time, so a request wrong in several ways reports the
// earliest. The signature itself was compared in handle; here its result is read from the log
// entry.
std::optional<FakeMarket::Reject> FakeMarket::authenticate(const FakeRequest& r, const Params& p,
                                                           LoggedRequest& log) const {
  if (!r.api_key || r.api_key->empty()) return Reject{401, kBadApiKeyFormat, "API-key format invalid."};
  if (*r.api_key != config_.api_key) return Reject{401, kRejectedKey, "Invalid API-key, IP, or permissions for action."};
  if (log.signature == LoggedRequest::Signature::None) return Reject{400, kMandatoryParam, missing("signature")};
  if (log.signature == LoggedRequest::Signature::Invalid)
    return Reject{400, kInvalidSignature, "Signature for this request is not valid."};
  const auto ts_text = get(p, "timestamp");
  std::int64_t ts = 0;
  if (!ts_text || std::sscanf(ts_text->c_str(), "%ld", &ts) != 1) return Reject{400, kMandatoryParam, missing("timestamp")};
  // Without recvWindow a request may be up to 5000 ms old.
  std::int64_t window = 5000;
  if (const auto w = get(p, "recvWindow")) {
    if (std::sscanf(w->c_str(), "%ld", &window) != 1 || window <= 0) return Reject{400, kMandatoryParam, missing("recvWindow")};
    if (window > 60000) return Reject{400, kBadRecvWindow, "recvWindow must be less than 60000"};
  }
  const std::int64_t server = now_ms();
  // The two sides are judged differently: 1000 ms of lead is fixed, the age allowed is the window.
  // With the server at 100000 and a window of 5000, timestamps from 95000 to 101000 pass, both
  // ends included.
  if (ts > server + 1000) return Reject{400, kInvalidTimestamp, "Timestamp for this request was 1000ms ahead of the server's time."};
  if (server - ts > window) return Reject{400, kInvalidTimestamp, "Timestamp for this request is outside of the recvWindow."};
  return std::nullopt;
}

// Picks the endpoint by method and path together, so the right path with the wrong method falls
// through to the 404 at the end. Signed endpoints authenticate before they read any other
// parameter, hence a bad key hides a bad symbol. The fault pointer is null except for an expiring
// fault, and only order placement looks at it.
FakeReply FakeMarket::route(const FakeRequest& r, const Params& p, LoggedRequest& log, const Fault* fault) {
  const std::string key = r.method + " " + r.path;
  // An empty result means success, with s set; otherwise the result is the error to send. This is
  // why callers return when the optional holds a value.
  auto need_symbol = [&](Symbol*& s) -> std::optional<FakeReply> {
    const auto id = get(p, "symbol");
    if (!id || id->empty()) return error_reply(400, kMandatoryParam, missing("symbol"));
    s = symbol(*id);
    if (!s) return error_reply(400, kBadSymbol, "Invalid symbol.");
    return std::nullopt;
  };
  // Same convention as need_symbol: a value is the refusal to send back, empty means go on.
  auto signed_route = [&]() -> std::optional<FakeReply> {
    if (auto rej = authenticate(r, p, log)) return error_reply(rej->status, rej->code, rej->msg);
    return std::nullopt;
  };

  // --- public ---
  if (key == "GET /fapi/v1/ping") return json_reply(Json::object());
  if (key == "GET /fapi/v1/time") return json_reply(Json{{"serverTime", now_ms()}});
  if (key == "GET /fapi/v1/exchangeInfo") return json_reply(exchange_info());
  if (key == "GET /fapi/v1/depth") {
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    std::size_t limit = 500;
    // atoi gives 0 for text that is not a number, which max turns into 1, so at least the best
    // level of each side is sent.
    if (const auto l = get(p, "limit")) limit = static_cast<std::size_t>(std::max(1, std::atoi(l->c_str())));
    Json b = Json::object();
    b["lastUpdateId"] = s->book_update_id;
    b["E"] = now_ms();
    b["T"] = now_ms();
    // Levels go out in stored order, as text with the symbol's decimals.
    auto side = [&](const std::vector<Level>& lv) {
      Json a = Json::array();
      for (std::size_t i = 0; i < lv.size() && i < limit; ++i)
        a.push_back(Json::array({fixed(lv[i].price, s->price_decimals), fixed(lv[i].qty, s->qty_decimals)}));
      return a;
    };
    b["bids"] = side(s->bids);
    b["asks"] = side(s->asks);
    return json_reply(b);
  }
  if (key == "GET /fapi/v1/klines") {
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    const auto interval = get(p, "interval");
    std::int64_t iv = 0;
    // Also protects the division by iv further down, which is still 0 for an unknown interval.
    if (!interval || !interval_ms_count(*interval, iv)) return error_reply(400, kIllegalChars, "Invalid interval.");
    int limit = 500;
    if (const auto l = get(p, "limit")) limit = std::clamp(std::atoi(l->c_str()), 1, 1500);
    Json rows = Json::array();
    // The close time is the last millisecond before the next candle opens: a one-minute row
    // opening at 60000 closes at 119999.
    auto row = [&](std::int64_t t, double o, double h, double l, double c, double v) {
      rows.push_back(Json::array({t, fixed(o, s->price_decimals), fixed(h, s->price_decimals),
                                  fixed(l, s->price_decimals), fixed(c, s->price_decimals), shortest(v), t + iv - 1,
                                  "0", 0, "0", "0", "0"}));
    };
    const auto stored = s->klines.find(*interval);
    if (stored != s->klines.end()) {
      const auto& all = stored->second;
      // Keeps the newest rows: of 600 stored with a limit of 500, it starts at index 100.
      const std::size_t from = all.size() > static_cast<std::size_t>(limit) ? all.size() - limit : 0;
      for (std::size_t i = from; i < all.size(); ++i) {
        // at() throws on a row with fewer than six values, so stored rows need all of them.
        const auto& k = all[i];
        row(static_cast<std::int64_t>(k.at(0)), k.at(1), k.at(2), k.at(3), k.at(4), k.at(5));
      }
    } else {
      // Integer division rounds down to the candle that is open now: 125000 at one minute gives
      // 120000. The loop below counts back from there, so with a limit of 3 the rows open at 0,
      // 60000 and 120000, oldest first.
      const std::int64_t current = now_ms() / iv * iv;
      for (int i = limit - 1; i >= 0; --i) row(current - i * iv, s->mark, s->mark, s->mark, s->mark, 0.0);
    }
    return json_reply(rows);
  }
  if (key == "GET /fapi/v1/ticker/24hr") {
    // A day without movement: open, high, low and average all repeat the last price, and the
    // change is zero.
    auto one = [&](const Symbol& s) {
      const std::string last = fixed(s.last, s.price_decimals);
      return Json{{"symbol", s.id},       {"priceChange", "0"},        {"priceChangePercent", "0.000"},
                  {"weightedAvgPrice", last}, {"lastPrice", last},     {"lastQty", "0"},
                  {"openPrice", last},    {"highPrice", last},         {"lowPrice", last},
                  {"volume", "0"},        {"quoteVolume", "0"},        {"openTime", now_ms() - 86400000},
                  {"closeTime", now_ms()}, {"firstId", 0},             {"lastId", 0},
                  {"count", 0}};
    };
    // With a symbol the answer is a single object, without one an array of all symbols, even
    // though each entry has the same form.
    if (get(p, "symbol")) {
      Symbol* s = nullptr;
      if (auto e = need_symbol(s)) return *e;
      return json_reply(one(*s));
    }
    Json all = Json::array();
    for (const auto& s : symbols_) all.push_back(one(s));
    return json_reply(all);
  }
  if (key == "GET /fapi/v1/ticker/price") {
    auto one = [&](const Symbol& s) {
      return Json{{"symbol", s.id}, {"price", fixed(s.last, s.price_decimals)}, {"time", now_ms()}};
    };
    if (get(p, "symbol")) {
      Symbol* s = nullptr;
      if (auto e = need_symbol(s)) return *e;
      return json_reply(one(*s));
    }
    Json all = Json::array();
    // The value is a JSON array in text form. One unknown id refuses the whole request, and an
    // empty array gets an empty list.
    if (const auto list = get(p, "symbols")) {
      const Json ids = Json::parse(*list, nullptr, false);
      if (ids.is_discarded() || !ids.is_array())
        return error_reply(400, kIllegalChars, "Illegal characters found in parameter 'symbols'; legal range is '^\\[(\"[A-Z0-9-_.]{1,20}\"(,\"[A-Z0-9-_.]{1,20}\"){0,}){0,1}\\]$'.");
      for (const Json& id : ids) {
        const Symbol* s = id.is_string() ? symbol(id.get<std::string>()) : nullptr;
        if (!s) return error_reply(400, kBadSymbol, "Invalid symbol.");
        all.push_back(one(*s));
      }
      return json_reply(all);
    }
    for (const auto& s : symbols_) all.push_back(one(s));
    return json_reply(all);
  }
  if (key == "GET /fapi/v1/premiumIndex") {
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    // The index price is the mark itself. Funding falls on multiples of 28800000 ms, which is 8
    // hours: at 30000000 the division gives 1, so the next is 2 * 28800000 = 57600000. Exactly on
    // a boundary the answer is the following one.
    return json_reply(Json{{"symbol", s->id},
                           {"markPrice", fixed(s->mark, s->price_decimals + 6)},
                           {"indexPrice", fixed(s->mark, s->price_decimals + 6)},
                           {"lastFundingRate", "0.00010000"},
                           {"nextFundingTime", (now_ms() / 28800000 + 1) * 28800000},
                           {"time", now_ms()}});
  }

  // --- signed ---
  if (key == "POST /fapi/v1/leverage") {
    if (auto e = signed_route()) return *e;
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    const auto lv = get(p, "leverage");
    // A missing or non-numeric value becomes 0 and fails the range check below.
    const int leverage = lv ? std::atoi(lv->c_str()) : 0;
    if (leverage < 1 || leverage > 125) return error_reply(400, kLeverageNotValid, "Leverage " + lv.value_or("") + " is not valid");
    // Takes effect at once for positions and resting orders already there, since available_balance
    // divides by the current leverage each time.
    s->leverage = leverage;
    return json_reply(Json{{"leverage", leverage}, {"maxNotionalValue", "1000000"}, {"symbol", s->id}});
  }
  if (key == "GET /fapi/v1/accountConfig") {
    if (auto e = signed_route()) return *e;
    return json_reply(Json{{"feeTier", fee_tier_}, {"canTrade", true}, {"canDeposit", true}, {"canWithdraw", true},
                           {"dualSidePosition", hedge_}, {"updateTime", 0}, {"multiAssetsMargin", false},
                           {"tradeGroupId", -1}});
  }
  if (key == "GET /fapi/v1/positionSide/dual") {
    if (auto e = signed_route()) return *e;
    return json_reply(Json{{"dualSidePosition", hedge_}});
  }
  if (key == "GET /fapi/v3/account") {
    if (auto e = signed_route()) return *e;
    return json_reply(account_json());
  }
  if (key == "GET /fapi/v3/positionRisk") {
    if (auto e = signed_route()) return *e;
    // Stays null when no symbol is sent, which means all of them.
    Symbol* only = nullptr;
    if (get(p, "symbol"))
      if (auto e = need_symbol(only)) return *e;
    Json list = Json::array();
    const double now_sec = static_cast<double>(now_ms()) / 1000.0;
    for (auto& s : symbols_) {
      if (only && only != &s) continue;
      Position pos = s.pos;
      // A delayed read answers the remembered position while reads are left or the time has not
      // passed; both must be over before the real one shows. With a lag of 2 reads and 0 seconds,
      // the first two reads after a fill show the old position and the third the new. A read
      // without a symbol uses up one read of every delayed symbol.
      if (s.shown) {
        if (s.stale_reads_left > 0 || now_sec < s.stale_until) {
          pos = *s.shown;
          if (s.stale_reads_left > 0) --s.stale_reads_left;
        } else {
          s.shown.reset();
        }
      }
      // The open set holds ids of stored orders, so at() finds each one.
      const bool has_orders =
          std::any_of(open_.begin(), open_.end(), [&](std::int64_t oid) { return orders_.at(oid).symbol == s.id; });
      // A flat symbol is left out unless it has a resting order, in which case it is listed with
      // amount 0.
      if (pos.amount == 0.0 && !has_orders) continue;
      std::string side = "BOTH";
      // The account keeps one signed amount per symbol, so the side is derived from its sign; a
      // flat position counts as LONG.
      if (hedge_) side = pos.amount < 0 ? "SHORT" : "LONG";
      list.push_back(position_json(s, pos, side));
    }
    return json_reply(list);
  }
  if (key == "POST /fapi/v1/order") {
    if (auto e = signed_route()) return *e;
    // A value, even 0, tells place_order that the rest expires; no value means normal execution.
    return place_order(p, fault ? std::optional<double>(fault->executes) : std::nullopt);
  }
  if (key == "GET /fapi/v1/order" || key == "DELETE /fapi/v1/order") {
    if (auto e = signed_route()) return *e;
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    const auto id = get(p, "orderId");
    const auto cid = get(p, "origClientOrderId");
    if (!id && !cid) return error_reply(400, kMandatoryParam, "Either orderId or origClientOrderId must be sent.");
    // GET and DELETE share this lookup. orderId takes precedence when both ids are sent, and an
    // order of another symbol counts as not found.
    Order* found = nullptr;
    if (id) {
      const auto it = orders_.find(std::atoll(id->c_str()));
      if (it != orders_.end() && it->second.symbol == s->id) found = &it->second;
    } else {
      // A client id may be used again once its order is closed, so several orders can match; the
      // loop runs on and keeps the last in iteration order.
      for (auto& [oid, o] : orders_)
        if (o.symbol == s->id && o.client_id == *cid) found = &o;
    }
    if (r.method == "GET") {
      if (!found) return error_reply(400, -2013, "Order does not exist.");
      return json_reply(order_json(*found));
    }
    // GET also answers for closed orders, but a cancel needs one that still rests; filled,
    // cancelled and expired orders get the same refusal as unknown ones.
    if (!found || (found->status != "NEW" && found->status != "PARTIALLY_FILLED"))
      return error_reply(400, kCancelRejected, "Unknown order sent.");
    // What has been executed stays on the order and in the position; only the rest is withdrawn.
    // track then takes the id out of the open set.
    found->status = "CANCELED";
    found->update_ms = now_ms();
    track(*found);
    return json_reply(order_json(*found));
  }
  if (key == "DELETE /fapi/v1/allOpenOrders") {
    if (auto e = signed_route()) return *e;
    Symbol* s = nullptr;
    if (auto e = need_symbol(s)) return *e;
    // Runs over a copy, because track erases from open_ and that would invalidate the iterator of
    // a loop over the set itself.
    for (const std::int64_t oid : std::set<std::int64_t>(open_)) {
      Order& o = orders_.at(oid);
      if (o.symbol != s->id) continue;
      o.status = "CANCELED";
      o.update_ms = now_ms();
      track(o);
    }
    return json_reply(Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
  }
  if (key == "GET /fapi/v1/openOrders") {
    if (auto e = signed_route()) return *e;
    Symbol* only = nullptr;
    if (get(p, "symbol"))
      if (auto e = need_symbol(only)) return *e;
    Json list = Json::array();
    for (const std::int64_t oid : open_)
      if (!only || orders_.at(oid).symbol == only->id) list.push_back(order_json(orders_.at(oid)));
    return json_reply(list);
  }
  return error_reply(404, kBadPath, "Path " + r.path + ", Method " + r.method + " is invalid");
}

// --- orders ----------------------------------------------------------------------------

FakeReply FakeMarket::place_order(const Params& p, std::optional<double> expire_after) {
  // Every check comes before the first change, so a refused order uses up no order id and leaves
  // wallet, position and order history as they were. The order of the checks decides which error
  // is sent when several things are wrong.
  const auto id = get(p, "symbol");
  if (!id || id->empty()) return error_reply(400, kMandatoryParam, missing("symbol"));
  Symbol* s = symbol(*id);
  if (!s) return error_reply(400, kBadSymbol, "Invalid symbol.");
  const std::string side = get(p, "side").value_or("");
  if (side.empty()) return error_reply(400, kMandatoryParam, missing("side"));
  if (side != "BUY" && side != "SELL") return error_reply(400, kInvalidSide, "Invalid side.");
  const std::string type = get(p, "type").value_or("");
  if (type.empty()) return error_reply(400, kMandatoryParam, missing("type"));
  if (type != "LIMIT" && type != "MARKET") return error_reply(400, kInvalidOrderType, "Invalid orderType.");
  // In hedge mode an order must name a side; a missing positionSide counts as BOTH and is refused.
  if (hedge_) {
    const std::string ps = get(p, "positionSide").value_or("BOTH");
    if (ps == "BOTH") return error_reply(400, kPositionSideMismatch, "Order's position side does not match user's setting.");
  }

  const auto qty_text = get(p, "quantity");
  // Parsed as decimal text and not as a double, so that the digits sent can be counted and the
  // step check is exact.
  const auto qty_dec = qty_text ? Decimal::parse(*qty_text) : std::nullopt;
  if (!qty_dec) return error_reply(400, kMandatoryParam, missing("quantity"));
  if (qty_dec->is_zero() || qty_dec->negative()) return error_reply(400, kQtyNotPositive, "Quantity less than or equal to zero.");
  // Market orders have their own step and, below, their own maximum: BTCUSDT takes up to 1000 in a
  // limit order but 120 in a market order.
  const std::string& step_text = type == "MARKET" ? s->market_step : s->step;
  const Decimal step = *Decimal::parse(step_text);
  // More decimals than the symbol's precision is a precision error; within
  // it, a quantity between two steps is a step error.
  if (qty_dec->decimals() > s->qty_decimals)
    return error_reply(400, kBadPrecision, "Precision is over the maximum defined for this asset.");
  // For the built-in symbols the step is one unit of the last allowed decimal, so 0.0015 BTC has
  // already failed on precision before this line.
  if (!qty_dec->multiple_of(step)) return error_reply(400, kQtyOffStep, "Quantity not increased by step size.");
  const double qty = qty_dec->to_double();
  if (qty < Decimal::parse(s->min_qty)->to_double()) return error_reply(400, kQtyBelowMin, "Quantity less than min quantity.");
  const double max_qty = Decimal::parse(type == "MARKET" ? s->market_max_qty : s->max_qty)->to_double();
  if (qty > max_qty) return error_reply(400, kQtyAboveMax, "Quantity greater than max quantity.");

  double price = 0.0;
  std::string tif;
  if (type == "LIMIT") {
    const auto price_text = get(p, "price");
    const auto price_dec = price_text ? Decimal::parse(*price_text) : std::nullopt;
    if (!price_dec) return error_reply(400, kMandatoryParam, missing("price"));
    const Decimal tick = *Decimal::parse(s->tick);
    // Same order as for the quantity: "60000.055" has too many decimals for BTCUSDT, while
    // "60000.05" fits its 2 decimals but misses the tick of 0.10 and fails on the next check.
    if (price_dec->decimals() > s->price_decimals)
      return error_reply(400, kBadPrecision, "Precision is over the maximum defined for this asset.");
    if (!price_dec->multiple_of(tick)) return error_reply(400, kPriceOffTick, "Price not increased by tick size.");
    price = price_dec->to_double();
    if (price < Decimal::parse(s->min_price)->to_double()) return error_reply(400, kPriceBelowMin, "Price less than min price.");
    if (price > Decimal::parse(s->max_price)->to_double()) return error_reply(400, kPriceAboveMax, "Price greater than max price.");
    // Mandatory for limit orders. For market orders tif stays empty, so none of the GTX, FOK and
    // IOC rules below touch them.
    tif = get(p, "timeInForce").value_or("");
    if (tif.empty()) return error_reply(400, kMandatoryParam, missing("timeInForce"));
    if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "GTX" && tif != "GTD")
      return error_reply(400, kInvalidTimeInForce, "Invalid timeInForce.");
  }

  // Exactly "true" or "false"; leaving it out means false.
  const auto ro_text = get(p, "reduceOnly");
  if (ro_text && *ro_text != "true" && *ro_text != "false")
    return error_reply(400, kIllegalChars, "Illegal characters found in parameter 'reduceOnly'; legal range is 'true, false'.");
  const bool reduce_only = ro_text && *ro_text == "true";

  std::string cid = get(p, "newClientOrderId").value_or("");
  if (!cid.empty()) {
    const bool ok = cid.size() <= 36 && std::all_of(cid.begin(), cid.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/' ||
                             c == '_' || c == '-';
                    });
    if (!ok) return error_reply(400, kBadClientOrderId, "Client order id is not valid.");
    // Compared with open orders only, so an id becomes free again when its order is filled,
    // cancelled or expired.
    for (const std::int64_t oid : open_)
      if (orders_.at(oid).client_id == cid)
        return error_reply(400, kDuplicateClientOrderId, "ClientOrderId is duplicated.");
  } else {
    // Uses the number this order will get further down, without taking it yet: if the next id is
    // 7, the name is "autoclientid7".
    cid = "autoclientid" + std::to_string(next_order_id_);
  }

  const bool buy = side == "BUY";
  // Same sign rule as the position, plus for buying, so comparing signs tells whether the order
  // adds or reduces.
  const double signed_qty = buy ? qty : -qty;
  if (reduce_only) {
    const double pos = s->pos.amount;
    // The order must be on the other side and no larger than the position. With a long of 0.01,
    // SELL 0.01 passes, while SELL 0.02 and any BUY are refused. The check uses the real position,
    // even while reads still show a delayed one; 1e-12 absorbs rounding in the doubles.
    const bool reduces = pos != 0.0 && (pos > 0) != (signed_qty > 0) && qty <= std::fabs(pos) + 1e-12;
    if (!reduces) return error_reply(400, kReduceOnlyRejected, "ReduceOnly Order is rejected.");
  }

  const std::vector<Level>& opposite = buy ? s->asks : s->bids;
  // Judged by the first level alone, so the book has to be stored best first. A price equal to the
  // best opposite one already crosses.
  const bool crosses = type == "LIMIT" && !opposite.empty() &&
                       (buy ? price >= opposite.front().price : price <= opposite.front().price);
  // The price used for the minimum value and the margin: a limit order's own, a market order's
  // best opposite level, or the mark when that side is empty.
  const double reference = type == "LIMIT" ? price : (opposite.empty() ? s->mark : opposite.front().price);
  // Reduce-only orders are exempt, so a small remainder can still be closed. For BTCUSDT with a
  // minimum of 100, 0.001 at 60000 is worth 60 and is refused, 0.002 is worth 120 and passes.
  if (!reduce_only) {
    const double notional = qty * reference;
    const double min_notional = Decimal::parse(s->min_notional)->to_double();
    if (notional < min_notional)
      return error_reply(400, kNotionalTooSmall, "Order's notional must be no smaller than " + s->min_notional +
                                                     " (unless you choose reduce only).");
  }
  // GTX is post-only: it may rest but must not trade on arrival.
  if (tif == "GTX" && crosses)
    return error_reply(400, kPostOnlyWouldTrade,
                       "Due to the order could not be executed as maker, the Post Only order will be rejected. The "
                       "order will not be recorded in the order history");
  // The whole order value counts, also when it would offset an opposite position. 0.01 BTC at
  // 60000 with leverage 20 needs 30 USDT.
  if (!reduce_only && qty * reference / s->leverage > available_balance())
    return error_reply(400, kMarginInsufficient, "Margin is insufficient.");

  // What would trade at once: market orders against the whole book (the
  // rest at the last level, or at the mark on an empty side), crossing limit
  // orders against the levels within their price.
  std::vector<Level> fills;
  // A limit order that does not cross keeps left equal to its quantity. The book is read and not
  // reduced, so the next order meets the same levels until set_book replaces them.
  double left = qty;
  if (type == "MARKET" || crosses) {
    for (const auto& l : opposite) {
      if (left <= 0) break;
      if (l.qty <= 0) continue;  // an empty level trades nothing
      // Levels get worse from here on, so the first one beyond the limit ends the walk. A buy of 5
      // BTC at 60000.1 against the starting book takes 1.5 at 60000 and 3 at 60000.1, and 0.5
      // stays open.
      if (type == "LIMIT" && (buy ? l.price > price : l.price < price)) break;
      const double take = std::min(left, l.qty);
      fills.push_back({l.price, take});
      left -= take;
    }
    // A market order is thus filled completely whatever the depth, unless a scripted expiry cuts
    // it below.
    if (type == "MARKET" && left > 1e-12) {
      fills.push_back({opposite.empty() ? s->mark : opposite.back().price, left});
      left = 0;
    }
  }
  if (expire_after) {
    // Only the scripted part trades; the rest expires instead of filling or
    // resting.
    double allowed = *expire_after;
    // Cuts the fills from the best level on: with 2 allowed, fills of 1.5 and 3 become 1.5 and
    // 0.5. Once the allowance is used up, max keeps the remaining ones at 0.
    for (auto& f : fills) {
      f.qty = std::min(f.qty, std::max(0.0, allowed));
      allowed -= f.qty;
    }
    // Empty fills must go: on a flat position apply_fill would divide by a total size of 0 when it
    // averages the entry price.
    std::erase_if(fills, [](const Level& f) { return f.qty <= 1e-12; });
  }
  // left is what the book could not provide within the price, so a FOK order that does not cross
  // is refused too. Fills have been collected but not booked yet, hence nothing needs undoing.
  if (tif == "FOK" && left > 1e-12)
    return error_reply(400, kFokNotFilled, "Due to the order could not be filled immediately, the FOK order has been rejected. The order will not be recorded in the order history");

  Order o;
  // The order is accepted from here on; this is the only place that takes a number.
  o.id = next_order_id_++;
  o.client_id = cid;
  o.symbol = s->id;
  o.side = side;
  o.type = type;
  o.time_in_force = type == "LIMIT" ? tif : "GTC";
  o.price = price;
  o.qty = qty;
  o.reduce_only = reduce_only;
  o.status = "NEW";
  o.time_ms = o.update_ms = now_ms();
  // Trading on arrival makes the order the taker, which decides the fee rate.
  for (const auto& f : fills) apply_fill(*s, o, f.qty, f.price, false);
  // Set after the fills, as it depends on what was executed. A rest expires for IOC and scripted
  // expiry; otherwise it stays open, as PARTIALLY_FILLED or, with nothing executed, as NEW.
  if (o.executed >= o.qty - 1e-12) o.status = "FILLED";
  else if (tif == "IOC" || expire_after) o.status = "EXPIRED";
  else if (o.executed > 0) o.status = "PARTIALLY_FILLED";
  // Stored in the map as well as tracked, because code that walks open_ looks each id up with
  // orders_.at().
  orders_[o.id] = o;
  track(o);
  return json_reply(order_json(o));
}

// Books one fill on the position, the wallet and the order, for arriving and resting orders alike.
// qty is positive; the direction comes from the order's side. The caller sets the status and calls
// track afterwards.
void FakeMarket::apply_fill(Symbol& s, Order& o, double qty, double price, bool maker) {
  if (s.lag_reads > 0 || s.lag_sec > 0.0) {
    // Reads keep the position from before the first fill they have not
    // shown yet.
    if (!s.shown) s.shown = s.pos;
    // Each further fill starts the count and the time anew, while the remembered position stays
    // the one from before the first of them.
    s.stale_reads_left = s.lag_reads;
    s.stale_until = static_cast<double>(now_ms()) / 1000.0 + s.lag_sec;
  }
  const double q = o.side == "BUY" ? qty : -qty;
  Position& pos = s.pos;
  // Opening or adding: the entry price becomes the average weighted by size. 1 at 100 plus 3 at
  // 120 gives (100 + 360) / 4 = 115.
  if (pos.amount == 0.0 || (pos.amount > 0) == (q > 0)) {
    const double size = std::fabs(pos.amount);
    pos.entry_price = (size * pos.entry_price + qty * price) / (size + qty);
    pos.amount += q;
  } else {
    // The part that closes is booked as profit or loss; anything beyond it opens a position the
    // other way. A long of 2 from 100 that sells 3 at 110 closes 2 for a gain of 20 and becomes a
    // short of 1 from 110.
    const double closing = std::min(qty, std::fabs(pos.amount));
    wallet_ += closing * (price - pos.entry_price) * (pos.amount > 0 ? 1.0 : -1.0);
    const double flipped = qty - closing;
    pos.amount = round_to(pos.amount + q, s.qty_decimals);
    // A flat position has amount and entry price exactly 0, which the test for the opening case
    // relies on.
    if (std::fabs(pos.amount) < 1e-12) {
      pos.amount = 0.0;
      pos.entry_price = 0.0;
    } else if (flipped > 1e-12) {
      // Only a flipped position takes the new price; one that is merely reduced keeps its entry
      // price.
      pos.entry_price = price;
    }
  }
  pos.amount = round_to(pos.amount, s.qty_decimals);
  // Commission by VIP tier, maker and taker.
  static constexpr double kMaker[] = {0.0002, 0.00016, 0.00014, 0.00012, 0.0001, 0.00008, 0.00006, 0.00004, 0.00002, 0.0};
  static constexpr double kTaker[] = {0.0004, 0.0004, 0.00035, 0.00032, 0.0003, 0.00027, 0.00025, 0.00022, 0.0002, 0.00017};
  // Both tables have ten rates, so the clamp keeps the index inside them for whatever tier was
  // set.
  const int tier = std::clamp(fee_tier_, 0, 9);
  // Charged on the traded value for opening and closing alike: 0.01 BTC at 60000 as taker in tier
  // 0 costs 600 * 0.0004 = 0.24.
  wallet_ -= qty * price * (maker ? kMaker[tier] : kTaker[tier]);
  // Rounded to the symbol's decimals, so that many partial fills add up to the order quantity and
  // the order can reach FILLED.
  o.executed = round_to(o.executed + qty, s.qty_decimals);
  o.cum_quote += qty * price;
  o.update_ms = now_ms();
}

// Keeps open_ equal to the orders that still rest. Call it after every change of status; calling
// it twice does no harm.
void FakeMarket::track(const Order& o) {
  if (o.status == "NEW" || o.status == "PARTIALLY_FILLED")
    open_.insert(o.id);
  else
    open_.erase(o.id);
}

// The sign of the amount covers both directions: a short of 2 from 100 with the mark at 90 gives
// -2 * (90 - 100) = 20.
double FakeMarket::unrealized() const {
  double u = 0;
  for (const auto& s : symbols_) u += s.pos.amount * (s.mark - s.pos.entry_price);
  return u;
}

// Wallet plus unrealized profit, less the margin of positions at the mark and of resting orders at
// their own price. With 10000 in the wallet and 0.1 BTC bought at 60000, a mark of 61000 and
// leverage 20 give 10000 + 100 - 305 = 9795. The result can be negative.
double FakeMarket::available_balance() const {
  double margin = 0;
  for (const auto& s : symbols_) margin += std::fabs(s.pos.amount) * s.mark / s.leverage;
  for (const std::int64_t id : open_) {
    const Order& o = orders_.at(id);
    // An order that can only shrink a position ties up no margin.
    if (o.reduce_only) continue;
    const Symbol* s = symbol(o.symbol);
    // Just the part not yet filled counts here; the filled part is already in the position.
    margin += (o.qty - o.executed) * o.price / (s ? s->leverage : 20);
  }
  return wallet_ + unrealized() - margin;
}

// --- answers ---------------------------------------------------------------------------

Json FakeMarket::order_json(const Order& o) const {
  const Symbol* s = symbol(o.symbol);
  const int pd = s ? s->price_decimals : 2;
  const int qd = s ? s->qty_decimals : 3;
  // Average over all fills; the guard avoids dividing by 0 for an order without any.
  const double avg = o.executed > 0 ? o.cum_quote / o.executed : 0.0;
  return Json{{"orderId", o.id},
              {"symbol", o.symbol},
              {"status", o.status},
              {"clientOrderId", o.client_id},
              {"price", fixed(o.price, pd)},
              {"avgPrice", fixed(avg, pd + 3)},
              {"origQty", fixed(o.qty, qd)},
              {"executedQty", fixed(o.executed, qd)},
              {"cumQty", fixed(o.executed, qd)},
              {"cumQuote", fixed(o.cum_quote, 5)},
              {"timeInForce", o.time_in_force},
              {"type", o.type},
              {"reduceOnly", o.reduce_only},
              {"closePosition", false},
              {"side", o.side},
              {"positionSide", "BOTH"},
              {"stopPrice", "0"},
              {"workingType", "CONTRACT_PRICE"},
              {"priceProtect", false},
              {"origType", o.type},
              {"priceMatch", "NONE"},
              {"selfTradePreventionMode", "EXPIRE_MAKER"},
              {"goodTillDate", 0},
              {"time", o.time_ms},
              {"updateTime", o.update_ms}};
}

// The position is passed apart from the symbol because a delayed read shows an older one. Mark and
// leverage are the current ones, so profit and margin follow from the position shown.
Json FakeMarket::position_json(const Symbol& s, const Position& pos, const std::string& side) const {
  const double amount = pos.amount;
  const double notional = amount * s.mark;
  const double im = std::fabs(notional) / s.leverage;
  return Json{{"symbol", s.id},
              {"positionSide", side},
              {"positionAmt", fixed(amount, s.qty_decimals)},
              {"entryPrice", shortest(round_to(pos.entry_price, 8))},
              {"breakEvenPrice", shortest(round_to(pos.entry_price, 8))},
              {"markPrice", fixed(s.mark, 8)},
              {"unRealizedProfit", fixed(amount * (s.mark - pos.entry_price), 8)},
              {"liquidationPrice", "0"},
              {"isolatedMargin", "0"},
              {"notional", fixed(notional, 8)},
              {"marginAsset", "USDT"},
              {"isolatedWallet", "0"},
              {"initialMargin", fixed(im, 8)},
              {"maintMargin", fixed(im * 0.1, 8)},
              {"positionInitialMargin", fixed(im, 8)},
              {"openOrderInitialMargin", "0"},
              {"adl", 0},
              {"bidNotional", "0"},
              {"askNotional", "0"},
              {"updateTime", now_ms()}};
}

// Reads the real positions, so the account answer reflects a fill at once even where
// set_position_lag delays the position read.
Json FakeMarket::account_json() const {
  const double upnl = unrealized();
  const double margin_balance = wallet_ + upnl;
  // Margin balance less this value is exactly the margin that available_balance deducted, and it
  // is reported below as the initial margin.
  const double available = available_balance();
  auto f = [](double v) { return fixed(v, 8); };
  Json asset = Json{{"asset", "USDT"},
                    {"walletBalance", f(wallet_)},
                    {"unrealizedProfit", f(upnl)},
                    {"marginBalance", f(margin_balance)},
                    {"maintMargin", "0.00000000"},
                    {"initialMargin", f(margin_balance - available)},
                    {"positionInitialMargin", "0.00000000"},
                    {"openOrderInitialMargin", "0.00000000"},
                    {"crossWalletBalance", f(wallet_)},
                    {"crossUnPnl", f(upnl)},
                    {"availableBalance", f(available)},
                    {"maxWithdrawAmount", f(std::max(0.0, available))},
                    {"updateTime", now_ms()}};
  Json positions = Json::array();
  for (const auto& s : symbols_) {
    // Flat symbols are left out here even if they have resting orders, unlike in the position
    // read.
    if (s.pos.amount == 0.0) continue;
    positions.push_back(Json{{"symbol", s.id},
                             {"positionSide", "BOTH"},
                             {"positionAmt", fixed(s.pos.amount, s.qty_decimals)},
                             {"unrealizedProfit", f(s.pos.amount * (s.mark - s.pos.entry_price))},
                             {"isolatedMargin", "0"},
                             {"notional", f(s.pos.amount * s.mark)},
                             {"isolatedWallet", "0"},
                             {"initialMargin", f(std::fabs(s.pos.amount) * s.mark / s.leverage)},
                             {"maintMargin", "0"},
                             {"updateTime", now_ms()}});
  }
  return Json{{"totalInitialMargin", f(margin_balance - available)},
              {"totalMaintMargin", "0.00000000"},
              {"totalWalletBalance", f(wallet_)},
              {"totalUnrealizedProfit", f(upnl)},
              {"totalMarginBalance", f(margin_balance)},
              {"totalPositionInitialMargin", "0.00000000"},
              {"totalOpenOrderInitialMargin", "0.00000000"},
              {"totalCrossWalletBalance", f(wallet_)},
              {"totalCrossUnPnl", f(upnl)},
              {"availableBalance", f(available)},
              {"maxWithdrawAmount", f(std::max(0.0, available))},
              {"assets", Json::array({asset})},
              {"positions", positions}};
}

// Sends the same limit texts that place_order enforces, so a minimum changed by set_min_qty
// appears in the next answer. The limits on order count and on distance from the mark are
// announced without a matching check in place_order.
Json FakeMarket::exchange_info() const {
  Json symbols = Json::array();
  for (const auto& s : symbols_) {
    Json filters = Json::array();
    filters.push_back(Json{{"minPrice", s.min_price}, {"maxPrice", s.max_price}, {"filterType", "PRICE_FILTER"}, {"tickSize", s.tick}});
    filters.push_back(Json{{"stepSize", s.step}, {"filterType", "LOT_SIZE"}, {"maxQty", s.max_qty}, {"minQty", s.min_qty}});
    // Market orders differ in step and maximum but share the minimum quantity.
    filters.push_back(Json{{"stepSize", s.market_step}, {"filterType", "MARKET_LOT_SIZE"}, {"maxQty", s.market_max_qty}, {"minQty", s.min_qty}});
    filters.push_back(Json{{"limit", 200}, {"filterType", "MAX_NUM_ORDERS"}});
    filters.push_back(Json{{"limit", 10}, {"filterType", "MAX_NUM_ALGO_ORDERS"}});
    filters.push_back(Json{{"notional", s.min_notional}, {"filterType", "MIN_NOTIONAL"}});
    filters.push_back(Json{{"multiplierDown", "0.9500"}, {"multiplierUp", "1.0500"}, {"multiplierDecimal", "4"}, {"filterType", "PERCENT_PRICE"}});
    symbols.push_back(Json{{"symbol", s.id},
                           {"pair", s.base + s.quote},
                           {"contractType", s.contract_type},
                           {"deliveryDate", s.delivery_ms},
                           {"onboardDate", 1569398400000},
                           {"status", "TRADING"},
                           {"maintMarginPercent", "2.5000"},
                           {"requiredMarginPercent", "5.0000"},
                           {"baseAsset", s.base},
                           {"quoteAsset", s.quote},
                           {"marginAsset", s.quote},
                           {"pricePrecision", s.price_decimals},
                           {"quantityPrecision", s.qty_decimals},
                           {"baseAssetPrecision", 8},
                           {"quotePrecision", 8},
                           {"underlyingType", "COIN"},
                           {"underlyingSubType", Json::array()},
                           {"settlePlan", 0},
                           {"triggerProtect", "0.0500"},
                           {"liquidationFee", "0.012500"},
                           {"marketTakeBound", "0.05"},
                           {"maxMoveOrderLimit", 10000},
                           {"filters", filters},
                           {"orderTypes", Json::array({"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT",
                                                       "TAKE_PROFIT_MARKET", "TRAILING_STOP_MARKET"})},
                           {"timeInForce", Json::array({"GTC", "IOC", "FOK", "GTX", "GTD"})}});
  }
  return Json{{"timezone", "UTC"},
              {"serverTime", now_ms()},
              {"futuresType", "U_MARGINED"},
              {"rateLimits", Json::array({Json{{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"}, {"intervalNum", 1}, {"limit", 2400}},
                                          Json{{"rateLimitType", "ORDERS"}, {"interval", "MINUTE"}, {"intervalNum", 1}, {"limit", 1200}}})},
              {"exchangeFilters", Json::array()},
              {"assets", Json::array({Json{{"asset", "USDT"}, {"marginAvailable", true}, {"autoAssetExchange", "-10000"}}})},
              {"symbols", symbols}};
}

// --- control ----------------------------------------------------------------------------

void FakeMarket::set_mark(const std::string& id, double mark) {
  std::lock_guard lock(mu_);
  // Moves the mark alone: book, last price and resting orders stay as they are. An unknown symbol
  // is ignored, here and in the other setters.
  if (Symbol* s = symbol(id)) s->mark = mark;
}

void FakeMarket::set_book(const std::string& id, std::vector<Level> bids, std::vector<Level> asks) {
  std::lock_guard lock(mu_);
  // Stored as given and not sorted, while matching takes the front level for the best one. A
  // resting order does not fill even if the new book crosses its price; that takes fill_order.
  if (Symbol* s = symbol(id)) {
    s->bids = std::move(bids);
    s->asks = std::move(asks);
    // Shows up as lastUpdateId in the depth answer, so a reader can tell that the book was
    // replaced.
    ++s->book_update_id;
  }
}

void FakeMarket::set_last_price(const std::string& id, double last) {
  std::lock_guard lock(mu_);
  if (Symbol* s = symbol(id)) s->last = last;
}

void FakeMarket::set_min_qty(const std::string& id, const std::string& min_qty) {
  std::lock_guard lock(mu_);
  // Kept as text and parsed when an order arrives, so it has to be a valid decimal number.
  if (Symbol* s = symbol(id)) s->min_qty = min_qty;
}

void FakeMarket::set_klines(const std::string& id, const std::string& interval, std::vector<std::vector<double>> rows) {
  std::lock_guard lock(mu_);
  // Replaces the rows of that interval. Storing an empty list makes the answer empty, which
  // differs from no entry, where flat candles are sent.
  if (Symbol* s = symbol(id)) s->klines[interval] = std::move(rows);
}

void FakeMarket::set_balance(double usdt) {
  std::lock_guard lock(mu_);
  wallet_ = usdt;
}

double FakeMarket::balance() const {
  std::lock_guard lock(mu_);
  return wallet_;
}

void FakeMarket::set_position(const std::string& id, double amount, double entry_price) {
  std::lock_guard lock(mu_);
  if (Symbol* s = symbol(id)) {
    // Keeps the rule that a flat position has entry price 0. The wallet is not touched, as no
    // trade took place.
    s->pos = Position{amount, amount == 0.0 ? 0.0 : entry_price};
    // Forgets the remembered position, so that the next read shows the new one without delay.
    s->shown.reset();
  }
}

void FakeMarket::set_position_lag(const std::string& id, int reads, double seconds) {
  std::lock_guard lock(mu_);
  if (Symbol* s = symbol(id)) {
    // Negative values count as 0. The new lag starts with the next fill; a delay still running is
    // ended below.
    s->lag_reads = std::max(0, reads);
    s->lag_sec = std::max(0.0, seconds);
    s->shown.reset();
  }
}

// Gives the real position, regardless of any lag set for reads over HTTP. An unknown symbol yields
// an empty one.
Position FakeMarket::position(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Symbol* s = symbol(id);
  return s ? s->pos : Position{};
}

// Shrinks the position directly: no order is recorded and no commission charged.
void FakeMarket::liquidate(const std::string& id, double remaining) {
  std::lock_guard lock(mu_);
  Symbol* s = symbol(id);
  if (!s || s->pos.amount == 0.0) return;
  const double sign = s->pos.amount > 0 ? 1.0 : -1.0;
  // The sign of `remaining` does not matter and the position cannot grow. For a short of 3 from
  // 100 with the mark at 110, a remaining 1 closes 2 and books 2 * (110 - 100) * -1 = -20.
  const double keep = std::clamp(std::fabs(remaining), 0.0, std::fabs(s->pos.amount));
  // The part taken is closed at the mark, its loss (or gain) booked.
  wallet_ += (std::fabs(s->pos.amount) - keep) * (s->mark - s->pos.entry_price) * sign;
  // The size was handled without its sign, so the original side is put back here.
  s->pos.amount = round_to(sign * keep, s->qty_decimals);
  if (s->pos.amount == 0.0) s->pos.entry_price = 0.0;
  s->shown.reset();
}

int FakeMarket::leverage(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Symbol* s = symbol(id);
  return s ? s->leverage : 0;
}

void FakeMarket::set_hedge_mode(bool on) {
  std::lock_guard lock(mu_);
  hedge_ = on;
}

void FakeMarket::set_fee_tier(int tier) {
  std::lock_guard lock(mu_);
  // Stored as given: the account config reports this number, while apply_fill limits it to the
  // range of its fee tables.
  fee_tier_ = tier;
}

void FakeMarket::set_time_skew_ms(std::int64_t skew) {
  std::lock_guard lock(mu_);
  skew_ms_ = skew;
}

void FakeMarket::set_clock(std::function<double()> wall_seconds) {
  std::lock_guard lock(mu_);
  // Must return seconds, not milliseconds. It is called by now_ms, often several times for one
  // request and with mu_ held.
  clock_ = std::move(wall_seconds);
}

std::vector<Order> FakeMarket::open_orders(const std::string& id) const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  for (const std::int64_t oid : open_)
    if (id.empty() || orders_.at(oid).symbol == id) out.push_back(orders_.at(oid));
  return out;
}

std::optional<Order> FakeMarket::order(std::int64_t id) const {
  std::lock_guard lock(mu_);
  const auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

// Fills a resting order at its own price and the maker rate, whatever the book or the mark says.
// Unknown and closed orders and quantities of 0 or less return false without a change.
bool FakeMarket::fill_order(std::int64_t id, std::optional<double> qty) {
  std::lock_guard lock(mu_);
  const auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  Order& o = it->second;
  if (o.status != "NEW" && o.status != "PARTIALLY_FILLED") return false;
  // Used without a null test, because orders are created for known symbols and symbols are not
  // removed.
  Symbol* s = symbol(o.symbol);
  const double left = o.qty - o.executed;
  // A quantity larger than the rest is cut to it, so an order cannot be overfilled.
  const double take = std::min(left, qty.value_or(left));
  if (take <= 0) return false;
  apply_fill(*s, o, take, o.price, true);
  // The same tolerance as in place_order, so both ways of filling agree on when an order is
  // complete.
  o.status = o.executed >= o.qty - 1e-12 ? "FILLED" : "PARTIALLY_FILLED";
  track(o);
  return true;
}

void FakeMarket::add_fault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FakeMarket::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<LoggedRequest> FakeMarket::requests() const {
  // Returns a copy, which the caller can go through while the server keeps logging.
  std::lock_guard lock(mu_);
  return log_;
}

void FakeMarket::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::vector<std::string> FakeMarket::signatures_seen() const {
  std::lock_guard lock(mu_);
  return signatures_;
}

// Turns a control request into a call of the matching method. The HTTP method is not looked at.
// value() uses the default when a key is absent, so "mark" without a price sets 0; a key that is
// present with the wrong JSON type makes it throw. An unknown symbol is still answered with ok.
FakeReply FakeMarket::control(const FakeRequest& r) {
  const Json j = control_json(r.body);
  // 7 is the length of "/_fake/", the prefix that handle has already matched.
  const std::string what = r.path.substr(7);
  auto ok = [] { return json_reply(Json{{"ok", true}}); };
  if (what == "mark") {
    set_mark(j.value("symbol", ""), j.value("price", 0.0));
    return ok();
  }
  if (what == "last") {
    set_last_price(j.value("symbol", ""), j.value("price", 0.0));
    return ok();
  }
  if (what == "book") {
    set_book(j.value("symbol", ""), levels_from(j.value("bids", Json::array())), levels_from(j.value("asks", Json::array())));
    return ok();
  }
  if (what == "balance") {
    set_balance(j.value("usdt", 0.0));
    return ok();
  }
  if (what == "liquidate") {
    liquidate(j.value("symbol", ""), j.value("remaining", 0.0));
    return ok();
  }
  if (what == "min_qty") {
    set_min_qty(j.value("symbol", ""), j.value("min_qty", ""));
    return ok();
  }
  if (what == "position") {
    set_position(j.value("symbol", ""), j.value("amount", 0.0), j.value("entry_price", 0.0));
    return ok();
  }
  if (what == "hedge") {
    set_hedge_mode(j.value("on", false));
    return ok();
  }
  if (what == "skew") {
    set_time_skew_ms(j.value("ms", std::int64_t{0}));
    return ok();
  }
  if (what == "fee_tier") {
    set_fee_tier(j.value("tier", 0));
    return ok();
  }
  if (what == "fill") {
    // Left empty when no number is sent, which fills the whole rest. The answer is HTTP 200 either
    // way; "ok" tells whether the order was resting.
    std::optional<double> qty;
    if (j.contains("qty") && j["qty"].is_number()) qty = j["qty"].get<double>();
    return json_reply(Json{{"ok", fill_order(j.value("id", std::int64_t{0}), qty)}});
  }
  if (what == "fault") {
    Fault f;
    f.method = j.value("method", "");
    f.path = j.value("path", "");
    // Values that are not strings are ignored, so a number has to be sent in quotes to narrow the
    // fault.
    if (const auto ps = j.find("params"); ps != j.end() && ps->is_object())
      for (const auto& [k, v] : ps->items())
        if (v.is_string()) f.params.emplace_back(k, v.get<std::string>());
    f.times = j.value("times", 1);
    f.skip = j.value("skip", 0);
    // Some keys differ from the member names: "status", "retry_after" and "delay_ms" set
    // http_status, retry_after_seconds and delay.
    f.http_status = j.value("status", 400);
    if (j.contains("code") && j["code"].is_number_integer()) f.code = j["code"].get<int>();
    f.msg = j.value("msg", "");
    f.raw_body = j.value("raw_body", "");
    if (j.contains("retry_after") && j["retry_after"].is_number_integer()) f.retry_after_seconds = j["retry_after"].get<int>();
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    f.drop = j.value("drop", false);
    f.close_after = j.value("close_after", false);
    f.after_processing = j.value("after_processing", false);
    f.echo_request = j.value("echo_request", false);
    f.expire = j.value("expire", false);
    f.executes = j.value("executes", 0.0);
    f.pass_through = j.value("pass_through", false);
    add_fault(std::move(f));
    return ok();
  }
  if (what == "clear_faults") {
    clear_faults();
    return ok();
  }
  if (what == "clear_requests") {
    clear_requests();
    return ok();
  }
  if (what == "requests") {
    Json list = Json::array();
    // Works on the copy that requests() returns, so the JSON is built without holding up the
    // server's other requests.
    for (const auto& l : requests()) {
      Json params = Json::array();
      for (const auto& [k, v] : l.params) params.push_back(Json::array({k, v}));
      list.push_back(Json{{"method", l.method},
                          {"path", l.path},
                          {"params", params},
                          {"signature", l.signature == LoggedRequest::Signature::Valid
                                            ? "valid"
                                            : (l.signature == LoggedRequest::Signature::Invalid ? "invalid" : "none")},
                          {"api_key_sent", l.api_key_sent},
                          {"status", l.status},
                          {"code", l.code ? Json(*l.code) : Json(nullptr)},
                          {"connection", l.connection}});
    }
    return json_reply(list);
  }
  if (what == "signatures") {
    Json list = Json::array();
    for (const auto& sig : signatures_seen()) list.push_back(sig);
    return json_reply(list);
  }
  if (what == "orders") {
    Json list = Json::array();
    for (const auto& o : open_orders(j.value("symbol", ""))) {
      // open_orders has taken and released mu_ by now. order_json looks up the symbol in shared
      // state, so the lock is taken again for each order.
      std::lock_guard lock(mu_);
      list.push_back(order_json(o));
    }
    return json_reply(list);
  }
  if (what == "state") {
    // Reads the members directly and therefore locks here. It lists every symbol, flat ones too,
    // with real amounts that ignore any read lag.
    std::lock_guard lock(mu_);
    Json positions = Json::object();
    for (const auto& s : symbols_)
      positions[s.id] = Json{{"amount", s.pos.amount}, {"entry_price", s.pos.entry_price}, {"leverage", s.leverage}};
    return json_reply(Json{{"balance", wallet_}, {"hedge", hedge_}, {"positions", positions}});
  }
  return error_reply(404, kBadPath, "unknown control path " + r.path);
}

}  // namespace orvane::fake
