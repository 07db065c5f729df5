/*
 * Speaks the exchange's futures REST interface in coroutines. A call fixes its deadline once with
 * begin, loads the market table if it needs one and none is there, and builds its parameters;
 * request then paces, signs where asked, sends, and turns the answer into JSON or a thrown error.
 * Passing the same Call along makes loading, waiting and sending share one time limit. Calls also
 * share the rate bucket, the hold after a Retry-After, the clock offset and the market table,
 * which is replaced whole and held by shared pointer, so a reload does not disturb a call under
 * way.
 */
#include "exchange/client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

#include "exchange/http.hpp"

namespace orvane::exchange {

namespace net = boost::asio;

namespace {

// The exchange refuses receive windows above one minute.
constexpr std::int64_t kMaxRecvWindowMs = 60000;
// Client order ids: at most 36 characters of this set (the exchange's rule).
constexpr std::size_t kMaxClientOrderId = 36;
// With the "x-" before it, a broker id of 20 takes 22 of the 36 characters and leaves 14 for the
// random part.
constexpr std::size_t kMaxBrokerId = 20;
// At most this many bytes of a refused answer's body are quoted in the error's message.
constexpr std::size_t kErrorBodyLimit = 1000;

constexpr const char* kTimeframes[] = {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                                       "6h", "8h", "12h", "1d", "3d", "1w", "1M"};
constexpr int kDepthLimits[] = {5, 10, 20, 50, 100, 500, 1000};
constexpr const char* kTimeInForce[] = {"GTC", "IOC", "FOK", "GTX", "GTD"};

bool client_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '/' || c == '_' || c == '-';
}

bool valid_client_order_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxClientOrderId && std::all_of(id.begin(), id.end(), client_id_char);
}

// The parameters that name one order of `m`: its exchange id (digits) or
// its client order id.
Params one_order_params(const Market& m, const std::string& id) {
  Params p;
  p.add("symbol", m.id);
  // Digits alone are taken for an exchange id, so a client order id made purely of digits is not
  // looked up as one.
  const bool numeric = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char ch) { return std::isdigit(ch); });
  if (numeric) {
    p.add("orderId", id);
  } else if (valid_client_order_id(id)) {
    p.add("origClientOrderId", id);
  } else {
    // Thrown before the order request is sent; an empty id ends here too.
    throw_error(ErrorKind::OrderNotFound, "binanceusdm order id is neither an exchange id nor a client order id: " + id);
  }
  return p;
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Put: return "PUT";
  }
  return "GET";
}

// The exchange's request weight of a depth snapshot by its number of levels.
double depth_weight(std::optional<int> limit) {
  // No limit counts as 500 levels and so costs 10; a limit of 100 costs 5 and one of 1000 costs
  // 20.
  const int l = limit.value_or(500);
  if (l <= 50) return 2;
  if (l <= 100) return 5;
  if (l <= 500) return 10;
  return 20;
}

double klines_weight(std::optional<int> limit) {
  // The first two bounds are exclusive: 99 candles cost 1, 100 cost 2, 500 (also the value without
  // a limit) cost 5 and 1500 cost 10.
  const int l = limit.value_or(500);
  if (l < 100) return 1;
  if (l < 500) return 2;
  if (l <= 1000) return 5;
  return 10;
}

// Every occurrence of each secret text replaced, longest first, so an
// answer that echoes the request cannot carry a credential into an error.
std::string scrub(std::string text, std::vector<std::string_view> secrets) {
  // The full query contains the signed text and the signature. Replacing a short one first would
  // break up the longer one, which would then no longer match.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (const auto s : secrets) {
    // An empty text would match at every position and fill the message with stars; very short ones
    // would blot out ordinary words.
    if (s.size() < 4) continue;
    // Going on 3 characters later steps over the stars just written.
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3))
      text.replace(pos, s.size(), "***");
  }
  return text;
}

std::string random_alnum(std::size_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<unsigned char> bytes(n);
  // If OpenSSL's generator fails, the standard random device fills the bytes instead, so an id is
  // made either way.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out(n, '0');
  // The remainder keeps the index within the 62 characters: a byte of 200 gives 14, the letter E.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 62];
  return out;
}

}  // namespace

// Takes the address, certificate bundle and broker id from the endpoints; time-out, receive window
// and rate limits keep their defaults.
ClientOptions ClientOptions::from_endpoints(const Endpoints& endpoints, std::string api_key, std::string secret) {
  ClientOptions o;
  o.api_key = std::move(api_key);
  o.secret = std::move(secret);
  o.base_url = endpoints.fapi_url;
  o.ca_bundle = endpoints.ca_bundle;
  o.broker_id = endpoints.broker_id;
  return o;
}

Client::Client(net::any_io_executor executor, ClientOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {
  // The credentials go into their own holders and the plain strings in the options are wiped, so
  // nothing after this may read them from options_.
  api_key_ = SecretText(options_.api_key);
  secret_ = SecretText(options_.secret);
  wipe(options_.api_key);
  wipe(options_.secret);
  // Without a secret there is no signer; request refuses a signed call before it would reach for
  // one.
  if (!secret_.empty()) signer_ = std::make_unique<HmacSha256>(secret_.reveal());

  // Checked once here, so new_client_order_id can put the identifier into ids without looking
  // again.
  if (options_.broker_id.size() > kMaxBrokerId ||
      !std::all_of(options_.broker_id.begin(), options_.broker_id.end(), client_id_char))
    throw std::invalid_argument("broker identifier must be at most 20 characters of [.A-Z:/a-z0-9_-]: " +
                                options_.broker_id);
  if (options_.recv_window_ms <= 0 || options_.recv_window_ms > kMaxRecvWindowMs)
    throw std::invalid_argument("recvWindow must be between 1 and 60000 ms: " +
                                std::to_string(options_.recv_window_ms));
  if (options_.timeout.count() <= 0) throw std::invalid_argument("request time-out must be positive");
  // Without this the bucket stays empty and pace skips it, but a hold set by a Retry-After still
  // applies.
  if (options_.enable_rate_limit) bucket_.emplace(options_.rate_limit_per_second, options_.rate_limit_burst);
  transport_ = std::make_unique<HttpTransport>(std::move(executor), clock_, parse_url(options_.base_url),
                                               options_.ca_bundle, options_.resolver);
}

Client::~Client() = default;

Client::Call Client::begin(const CallOptions& call) const {
  // The time-out becomes a point on the steady clock, which a change of the wall clock does not
  // move. A call with 10 s that spends 3 s on loading markets has 7 s left for its own request.
  const auto timeout = call.timeout.value_or(options_.timeout);
  return Call{clock_.steady() + std::chrono::duration_cast<Clock::duration>(timeout), timeout.count()};
}

// --- the one road of every request --------------------------------------------

net::awaitable<void> Client::pace(double weight, const Call& call, const std::string& label) {
  // A loop, because another call's answer may have lengthened the hold while this one slept.
  while (hold_until_ && *hold_until_ > clock_.steady()) {
    const auto left = *hold_until_ - clock_.steady();
    // A hold that outlasts the deadline fails at once instead of sleeping into a certain time-out,
    // with the error kind of the answer that last set the hold.
    if (*hold_until_ > call.deadline)
      throw_error(hold_kind_, "binanceusdm " + label + " not sent: requests are held for another " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
                                  " ms after the exchange's Retry-After");
    co_await clock_.sleep(left);
  }
  if (!bucket_) co_return;
  // The weight is taken before the wait, so each way out that does not send has to refund it.
  const auto wait = bucket_->reserve(clock_.steady(), weight);
  if (wait <= Clock::duration::zero()) co_return;
  if (clock_.steady() + wait > call.deadline) {
    bucket_->refund(weight);
    throw_error(ErrorKind::RateLimitExceeded,
                "binanceusdm " + label + " not sent: the client's rate limit would hold it beyond its time-out");
  }
  // A sleep that ends in an exception, as on cancellation, leaves the request unsent, so its
  // weight goes back before the error travels on.
  try {
    co_await clock_.sleep(wait);
  } catch (...) {
    bucket_->refund(weight);
    throw;
  }
}

net::awaitable<Json> Client::request(bool signed_request, HttpMethod method, std::string path, Params params,
                                     const Call& call, double weight) {
  // Holds the method and path without the parameters, so error texts can name the request without
  // quoting them.
  const std::string label = std::string(method_name(method)) + " " + path;
  if (signed_request && (api_key_.empty() || secret_.empty()))
    throw_error(ErrorKind::AuthenticationError,
                "binanceusdm " + label + " not sent: requires \"apiKey\" and \"secret\" credentials");

  // Pacing comes before signing: the timestamp is then taken after the wait. Stamped earlier, a
  // request held back for long could fall outside its receive window.
  co_await pace(weight, call, label);

  HttpRequest req;
  req.method = method_name(method);
  req.label = label;
  req.timeout_ms = call.timeout_ms;
  std::string signed_text, signature;
  std::string text;
  if (signed_request) {
    // The wall clock counts in seconds and the exchange in milliseconds.
    const auto now_ms = static_cast<std::int64_t>(std::llround(clock_.wall() * 1000.0));
    params.add("recvWindow", options_.recv_window_ms);
    // The offset is local minus server, so subtracting it gives server time: a local 1000500 with
    // an offset of 500 sends 1000000.
    params.add("timestamp", now_ms - time_difference_ms_);
    // The signature has to cover exactly the text that is sent, so the parameters are encoded
    // once, signed, and sent with nothing but the signature appended. A parameter added after this
    // line would not be covered.
    signed_text = params.encode();
    signature = signer_->hex(signed_text);
    text = signed_text + "&signature=" + signature;
    req.headers.emplace_back("X-MBX-APIKEY", api_key_.reveal());
  } else {
    text = params.encode();
  }
  // POST and PUT carry the parameters as a form body, GET and DELETE in the query; the text is the
  // same in both.
  if (method == HttpMethod::Post || method == HttpMethod::Put) {
    req.target = path;
    req.body = text;
    req.content_type = "application/x-www-form-urlencoded";
  } else {
    req.target = text.empty() ? path : path + "?" + text;
  }

  const HttpResponse resp = co_await transport_->send(std::move(req), call.deadline);

  Answer answer = read_answer(resp.body);
  const bool json = answer.json.has_value();
  const std::optional<int> code = answer.code;
  const bool ok_status = resp.status >= 200 && resp.status < 300;
  // Some answers carry "code": 200 on success; only a negative code is a
  // refusal.
  if (ok_status && !(code && *code < 0)) {
    // A success status does not suffice: a body that cannot be read as JSON is an error too, with
    // the reader's own account of what was wrong.
    if (!json)
      throw_error(ErrorKind::BadResponse, "binanceusdm " + label + " answered with " + answer.fault, std::nullopt,
                  resp.status);
    co_return std::move(*answer.json);
  }

  const ErrorKind kind = classify(resp.status, code);
  // 429 means too many requests and 418 a ban for going on after that. The hold set here stops
  // later calls of this client too, public and signed, in pace.
  if (resp.status == 429 || resp.status == 418) {
    // Retry-After may hold seconds or a date, and a date needs the wall clock to become a wait.
    // Without a readable value no hold is set.
    if (const auto secs = retry_after_seconds(resp.retry_after, clock_.wall())) {
      const auto until = clock_.steady() + seconds_to_duration(*secs);
      // The hold is lengthened but not shortened, as answers of parallel calls may arrive in any
      // order: 5 s left stays 5 s when a new answer says 2.
      if (!hold_until_ || until > *hold_until_) hold_until_ = until;
      hold_kind_ = kind;
    }
  }
  std::string shown = resp.body.substr(0, kErrorBodyLimit);
  // A JSON answer is quoted by itself; for anything else the request, status and reason are named,
  // since the body may be a proxy's page or empty.
  std::string message = json ? "binanceusdm " + shown
                             : "binanceusdm " + label + " " + std::to_string(resp.status) + " " + resp.reason +
                                   (shown.empty() ? "" : " " + shown);
  // These are views, so the strings behind them must live until the error is thrown. An unsigned
  // call leaves the signature and the signed text empty, and scrub passes over those.
  const std::vector<std::string_view> secrets = {api_key_.reveal(), secret_.reveal(), signature, signed_text, text};
  throw_error(kind, scrub(std::move(message), secrets), code, resp.status, scrub(std::move(answer.msg), secrets));
}

net::awaitable<Json> Client::public_request(HttpMethod method, std::string path, Params params, CallOptions call,
                                            double weight) {
  co_return co_await request(false, method, std::move(path), std::move(params), begin(call), weight);
}

net::awaitable<Json> Client::private_request(HttpMethod method, std::string path, Params params, CallOptions call,
                                             double weight) {
  co_return co_await request(true, method, std::move(path), std::move(params), begin(call), weight);
}

// --- markets and time ------------------------------------------------------------

net::awaitable<std::int64_t> Client::load_time_difference_within(const Call& call) {
  // Runs under the caller's Call, so the time lookup inside a market load uses up that load's
  // limit and starts none of its own.
  const Json r = co_await request(false, HttpMethod::Get, "/fapi/v1/time", {}, call, 1);
  // Measured when the answer arrives: the half round trip this leaves in
  // the offset makes our timestamps a little early, never ahead of the
  // server.
  const auto local_ms = static_cast<std::int64_t>(std::llround(clock_.wall() * 1000.0));
  // An answer that is not a map finds nothing here and ends in the same error.
  const auto it = r.find("serverTime");
  if (it == r.end() || !it->is_number_integer())
    throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v1/time answered without serverTime");
  // Within the years 1 to 9999 the offset and every timestamp made from it
  // stay far inside 64 bits.
  const std::int64_t server_ms = whole_number(*it, "serverTime");
  if (server_ms < kMinTimeMs || server_ms > kMaxTimeMs)
    throw_error(ErrorKind::BadResponse,
                "binanceusdm GET /fapi/v1/time answered with a serverTime outside the years 1 to 9999");
  // Stored after the checks, so a bad answer leaves the earlier offset in force.
  time_difference_ms_ = local_ms - server_ms;
  co_return time_difference_ms_;
}

net::awaitable<std::int64_t> Client::load_time_difference(CallOptions call) {
  co_return co_await load_time_difference_within(begin(call));
}

net::awaitable<std::shared_ptr<const Markets>> Client::load_markets_within(const Call& call) {
  // The offset is fetched along with the markets, so signed calls that load markets first have it.
  // One that needs no markets, such as fetch_balance, does not cause this and signs with the
  // offset present at the time.
  if (options_.adjust_for_time_difference) co_await load_time_difference_within(call);
  const Json info = co_await request(false, HttpMethod::Get, "/fapi/v1/exchangeInfo", {}, call, 1);
  std::shared_ptr<const Markets> table;
  // A malformed market list becomes a BadResponse that names the request, as with other unreadable
  // answers.
  try {
    table = std::make_shared<const Markets>(Markets::parse(info));
  } catch (const std::runtime_error& e) {
    throw_error(ErrorKind::BadResponse, std::string("binanceusdm GET /fapi/v1/exchangeInfo: ") + e.what());
  }
  // Replaced after a full parse, so a failed reload keeps the old table. Calls still working with
  // the old one keep it alive through their own pointer.
  markets_ = table;
  co_return table;
}

net::awaitable<std::shared_ptr<const Markets>> Client::load_markets(bool reload, CallOptions call) {
  // A table already present is returned without a request unless a reload is asked for.
  if (markets_ && !reload) co_return markets_;
  co_return co_await load_markets_within(begin(call));
}

net::awaitable<std::shared_ptr<const Markets>> Client::ensure_markets(const Call& call) {
  // Calls that start together before the first load each fetch a table, and the one that finishes
  // last stays.
  if (markets_) co_return markets_;
  co_return co_await load_markets_within(call);
}

const Market& Client::market(std::string_view symbol) const {
  // This is not a coroutine and cannot load the table itself, so load_markets, or a call that
  // loads it, has to come first. The reference belongs to the present table; the coroutines below
  // hold a shared pointer instead, because a reload may replace the table while they wait.
  if (!markets_)
    throw_error(ErrorKind::BadSymbol, "binanceusdm markets not loaded; cannot look up " + std::string(symbol));
  return markets_->market(symbol);
}

std::string Client::amount_to_precision(std::string_view symbol, double amount) const {
  return exchange::amount_to_precision(market(symbol), amount);
}

std::string Client::price_to_precision(std::string_view symbol, double price) const {
  return exchange::price_to_precision(market(symbol), price);
}

net::awaitable<Json> Client::fetch_exchange_info(CallOptions call) {
  // Hands back the raw document and leaves the market table as it was.
  co_return co_await request(false, HttpMethod::Get, "/fapi/v1/exchangeInfo", {}, begin(call), 1);
}

// --- public calls -------------------------------------------------------------------

net::awaitable<void> Client::ping(CallOptions call) {
  co_await request(false, HttpMethod::Get, "/fapi/v1/ping", {}, begin(call), 1);
}

net::awaitable<Json> Client::fetch_order_book(std::string symbol, std::optional<int> limit, CallOptions call) {
  const Call c = begin(call);
  // Checked before the markets are loaded, so a bad limit costs no request.
  if (limit && std::find(std::begin(kDepthLimits), std::end(kDepthLimits), *limit) == std::end(kDepthLimits))
    throw_error(ErrorKind::BadRequest, "binanceusdm order book limit must be 5, 10, 20, 50, 100, 500 or 1000, not " +
                                           std::to_string(*limit));
  // The pointer has to stay a local: m refers into this table across the wait below, while
  // markets_ may be replaced.
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  const Market& m = markets->market(symbol);
  Params p;
  p.add("symbol", m.id);
  if (limit) p.add("limit", *limit);
  const Json raw = co_await request(false, HttpMethod::Get, "/fapi/v1/depth", std::move(p), c, depth_weight(limit));
  co_return parse_order_book(raw, m.symbol);
}

net::awaitable<std::vector<Candle>> Client::fetch_ohlcv(std::string symbol, std::string timeframe,
                                                        std::optional<std::int64_t> since_ms,
                                                        std::optional<int> limit, CallOptions call) {
  const Call c = begin(call);
  // Compared with case, because "1m" is a minute and "1M" a month.
  if (std::find(std::begin(kTimeframes), std::end(kTimeframes), timeframe) == std::end(kTimeframes))
    throw_error(ErrorKind::BadRequest, "binanceusdm does not have timeframe " + timeframe);
  if (limit && (*limit < 1 || *limit > 1500))
    throw_error(ErrorKind::BadRequest, "binanceusdm candle limit must be between 1 and 1500");
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  const Market& m = markets->market(symbol);
  Params p;
  p.add("symbol", m.id);
  p.add("interval", timeframe);
  // An unset start or limit is not sent, which leaves the choice to the exchange; the weight is
  // then reckoned as for 500 candles.
  if (since_ms) p.add("startTime", *since_ms);
  if (limit) p.add("limit", *limit);
  const Json raw = co_await request(false, HttpMethod::Get, "/fapi/v1/klines", std::move(p), c, klines_weight(limit));
  co_return parse_ohlcv(raw);
}

net::awaitable<Client::SymbolAnswer> Client::public_symbol_get(std::string path, std::string symbol, CallOptions call) {
  const Call c = begin(call);
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  const Market& m = markets->market(symbol);
  Params p;
  p.add("symbol", m.id);
  SymbolAnswer out;
  // Copied out beside the raw answer, since this coroutine's hold on the market table ends when it
  // returns.
  out.symbol = m.symbol;
  out.raw = co_await request(false, HttpMethod::Get, std::move(path), std::move(p), c, 1);
  co_return out;
}

net::awaitable<Json> Client::fetch_ticker(std::string symbol, CallOptions call) {
  // Named first: a temporary in a co_await operand is not safe with GCC 12.
  std::string path = "/fapi/v1/ticker/24hr";
  const SymbolAnswer answer = co_await public_symbol_get(std::move(path), std::move(symbol), call);
  co_return parse_ticker(answer.raw, answer.symbol);
}

net::awaitable<double> Client::fetch_mark_price(std::string symbol, CallOptions call) {
  std::string path = "/fapi/v1/premiumIndex";
  const SymbolAnswer answer = co_await public_symbol_get(std::move(path), std::move(symbol), call);
  if (!answer.raw.is_object()) throw_error(ErrorKind::BadResponse, "binanceusdm premium index answer is not a map");
  const auto mark = number_field(answer.raw, "markPrice");
  // A missing price is thrown as an error, so a caller does not mistake 0 for a mark price.
  if (!mark) throw_error(ErrorKind::BadResponse, "binanceusdm premium index answer without markPrice");
  co_return *mark;
}

net::awaitable<std::vector<TickerPrice>> Client::fetch_ticker_prices(std::vector<std::string> symbols,
                                                                     CallOptions call) {
  const Call c = begin(call);
  std::vector<std::pair<std::string, std::string>> wanted;  // id, symbol
  for (const auto& s : symbols) {
    // This call does not wait for a market load: a symbol the table lacks, or any symbol while
    // there is no table, gets its id from perpetual_id.
    const Market* m = markets_ ? markets_->find(s) : nullptr;
    wanted.emplace_back(m ? m->id : perpetual_id(s), s);
  }
  Params p;
  // One symbol costs 1, several cost 2. An empty list adds no parameter, which asks for the prices
  // of all symbols, also at 2.
  double weight = 2;
  if (wanted.size() == 1) {
    p.add("symbol", wanted[0].first);
    weight = 1;
  } else if (!wanted.empty()) {
    // The exchange wants a JSON list as text: BTCUSDT and ETHUSDT become ["BTCUSDT","ETHUSDT"].
    std::string list = "[";
    for (std::size_t i = 0; i < wanted.size(); ++i) list += (i ? ",\"" : "\"") + wanted[i].first + "\"";
    p.add("symbols", list + "]");
  }
  const Json raw = co_await request(false, HttpMethod::Get, "/fapi/v1/ticker/price", std::move(p), c, weight);
  std::vector<TickerPrice> out;
  auto add = [&](const Json& e) {
    if (!e.is_object()) throw_error(ErrorKind::BadResponse, "binanceusdm ticker price entry is not a map");
    TickerPrice t;
    if (const auto it = e.find("symbol"); it != e.end() && it->is_string()) t.id = it->get<std::string>();
    const auto price = number_field(e, "price");
    if (t.id.empty() || !price) throw_error(ErrorKind::BadResponse, "binanceusdm ticker price entry without symbol or price");
    t.price = *price;
    // Keeps the exchange's own digits when the price came as text, such as the trailing zero of
    // 1.50 that a double loses.
    t.price_text = e["price"].is_string() ? e["price"].get<std::string>() : e["price"].dump();
    // The caller's own spelling of the symbol comes first, then the table's; with neither the
    // symbol stays empty and the id alone names the entry.
    for (const auto& [id, sym] : wanted)
      if (id == t.id) t.symbol = sym;
    if (t.symbol.empty() && markets_) {
      if (const Market* m = markets_->find_by_id(t.id)) t.symbol = m->symbol;
    }
    out.push_back(std::move(t));
  };
  // A request for one symbol is answered with a single map, the others with a list.
  if (raw.is_array()) {
    for (const Json& e : raw) add(e);
  } else {
    add(raw);
  }
  co_return out;
}

// --- private calls ------------------------------------------------------------------

net::awaitable<Json> Client::set_leverage(int leverage, std::string symbol, CallOptions call) {
  const Call c = begin(call);
  // These are the outer bounds; a lower maximum of the single market is left for the exchange to
  // refuse.
  if (leverage < 1 || leverage > 125)
    throw_error(ErrorKind::BadRequest, "binanceusdm leverage must be between 1 and 125, not " + std::to_string(leverage));
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  const Market& m = markets->market(symbol);
  Params p;
  p.add("symbol", m.id);
  p.add("leverage", leverage);
  co_return co_await request(true, HttpMethod::Post, "/fapi/v1/leverage", std::move(p), c, 1);
}

net::awaitable<Json> Client::fetch_trading_fees(CallOptions call) {
  const Call c = begin(call);
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  // One request gives the account's tier, and the rates come from a table by tier, so no request
  // per symbol is needed.
  const Json raw = co_await request(true, HttpMethod::Get, "/fapi/v1/accountConfig", {}, c, 5);
  const auto tier = raw.find("feeTier");
  if (tier == raw.end() || !tier->is_number_integer())
    throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v1/accountConfig answered without feeTier");
  // Any tier the table does not know has the base rates; one beyond an int
  // must not pass for a known one.
  const std::int64_t tier_number = whole_number(*tier, "feeTier");
  // The range check comes before the cast: 4294967297 cut to 32 bits would be 1 and get the rates
  // of tier 1. It becomes -1 instead, as does a negative tier.
  const FeeRates rates = fee_rates_for_tier(
      tier_number >= 0 && tier_number <= std::numeric_limits<int>::max() ? static_cast<int>(tier_number) : -1);
  Json fees = Json::object();
  // The tier belongs to the account, so each symbol gets the same rates, with the whole raw answer
  // as its info.
  for (const auto& symbol : markets->symbols()) {
    Json f = Json::object();
    f["info"] = raw;
    f["symbol"] = symbol;
    f["maker"] = rates.maker;
    f["taker"] = rates.taker;
    f["percentage"] = true;
    f["tierBased"] = true;
    fees[symbol] = std::move(f);
  }
  co_return fees;
}

net::awaitable<Json> Client::fetch_balance(CallOptions call) {
  const Json raw = co_await request(true, HttpMethod::Get, "/fapi/v3/account", {}, begin(call), 5);
  if (!raw.is_object()) throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v3/account answer is not a map");
  co_return parse_balance(raw);
}

net::awaitable<std::vector<Json>> Client::fetch_positions(std::vector<std::string> symbols, CallOptions call) {
  const Call c = begin(call);
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  std::set<std::string> wanted;
  Params p;
  // The asked names are turned into the table's own symbols, which is the form the filter below
  // compares.
  for (const auto& s : symbols) wanted.insert(markets->market(s).symbol);
  // A single symbol is filtered by the exchange. For several, all positions are fetched in one
  // request and sorted out here.
  if (symbols.size() == 1) p.add("symbol", markets->market(symbols[0]).id);
  const Json raw = co_await request(true, HttpMethod::Get, "/fapi/v3/positionRisk", std::move(p), c, 5);
  if (!raw.is_array()) throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v3/positionRisk answer is not a list");
  std::vector<Json> out;
  for (const Json& e : raw) {
    if (!e.is_object()) continue;
    Json pos = parse_position(e, markets.get());
    // With no symbols asked for, the filter is off and every position is kept.
    if (!wanted.empty() && !wanted.count(pos["symbol"].get<std::string>())) continue;
    out.push_back(std::move(pos));
  }
  co_return out;
}

net::awaitable<bool> Client::fetch_position_mode(CallOptions call) {
  const Json raw = co_await request(true, HttpMethod::Get, "/fapi/v1/positionSide/dual", {}, begin(call), 30);
  const auto it = raw.find("dualSidePosition");
  if (it != raw.end() && it->is_boolean()) co_return it->get<bool>();
  // The flag is also accepted as text; any text other than "true" counts as false.
  if (it != raw.end() && it->is_string()) co_return it->get<std::string>() == "true";
  throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v1/positionSide/dual answered without dualSidePosition");
}

net::awaitable<Json> Client::create_order(std::string symbol, std::string type, std::string side, double amount,
                                          std::optional<double> price, OrderParams params, CallOptions call) {
  const Call c = begin(call);
  // Type and side may come in any case: they are compared in lower case and sent in upper case.
  const std::string t = lower(type);
  const std::string s = lower(side);
  if (t != "limit" && t != "market")
    throw_error(ErrorKind::InvalidOrder, "binanceusdm order type must be limit or market, not " + type);
  if (s != "buy" && s != "sell") throw_error(ErrorKind::InvalidOrder, "binanceusdm order side must be buy or sell, not " + side);
  // Written as a negation so that NaN is refused as well; a test for amount <= 0 would let it
  // through.
  if (!(amount > 0)) throw_error(ErrorKind::InvalidOrder, "binanceusdm order amount must be positive");
  if (params.client_order_id && !valid_client_order_id(*params.client_order_id))
    throw_error(ErrorKind::InvalidOrder, "binanceusdm client order id must be 1 to 36 characters of [.A-Z:/a-z0-9_-]");

  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  const Market& m = markets->market(symbol);
  Params p;
  p.add("symbol", m.id);
  p.add("side", upper(s));
  p.add("type", upper(t));
  p.add("quantity", exchange::amount_to_precision(m, amount));
  // A price, time in force or post-only given with a market order is not sent.
  if (t == "limit") {
    if (!price) throw_error(ErrorKind::InvalidOrder, "binanceusdm a limit order needs a price");
    const std::string price_text = exchange::price_to_precision(m, *price);
    // The price is judged after rounding, as a small positive one, such as 0.004 at a tick of
    // 0.01, can come out as zero.
    const auto d = Decimal::parse(price_text);
    if (!d || d->is_zero() || d->negative())
      throw_error(ErrorKind::InvalidOrder, "binanceusdm price of " + m.symbol + " rounds to " + price_text +
                                               " at tick " + m.tick_size);
    p.add("price", price_text);
    // An explicit time in force wins; post-only alone means GTX.
    std::string tif = params.time_in_force ? upper(*params.time_in_force) : (params.post_only ? "GTX" : "GTC");
    if (std::find(std::begin(kTimeInForce), std::end(kTimeInForce), tif) == std::end(kTimeInForce))
      throw_error(ErrorKind::InvalidOrder, "binanceusdm time in force must be GTC, IOC, FOK, GTX or GTD, not " + tif);
    p.add("timeInForce", tif);
  }
  // Three states: unset is not sent at all, while an explicit false is.
  if (params.reduce_only) p.add("reduceOnly", *params.reduce_only ? "true" : "false");
  // An id made here is known to the caller no sooner than the answer. One who wants to find the
  // order after a lost answer has to pass an id of their own.
  p.add("newClientOrderId", params.client_order_id ? *params.client_order_id : new_client_order_id());
  // Asks for the order's resulting state rather than a bare acknowledgement, so parse_order has
  // its fields to read.
  p.add("newOrderRespType", "RESULT");
  const Json raw = co_await request(true, HttpMethod::Post, "/fapi/v1/order", std::move(p), c, 1);
  co_return parse_order(raw, markets.get());
}

net::awaitable<Json> Client::cancel_order(std::string id, std::string symbol, CallOptions call) {
  co_return co_await one_order(HttpMethod::Delete, std::move(id), std::move(symbol), begin(call));
}

net::awaitable<Json> Client::fetch_order(std::string id, std::string symbol, CallOptions call) {
  co_return co_await one_order(HttpMethod::Get, std::move(id), std::move(symbol), begin(call));
}

// Cancelling and reading an order share path and parameters; the HTTP method alone tells them
// apart. The Call comes by value, so the coroutine keeps its own copy across its waits.
net::awaitable<Json> Client::one_order(HttpMethod method, std::string id, std::string symbol, Call c) {
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  Params p = one_order_params(markets->market(symbol), id);
  const Json raw = co_await request(true, method, "/fapi/v1/order", std::move(p), c, 1);
  co_return parse_order(raw, markets.get());
}

net::awaitable<Json> Client::cancel_all_orders(std::string symbol, CallOptions call) {
  const Call c = begin(call);
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  Params p;
  p.add("symbol", markets->market(symbol).id);
  // Returned as the exchange sent it: unlike cancel_order, this answer is not parsed as an order.
  co_return co_await request(true, HttpMethod::Delete, "/fapi/v1/allOpenOrders", std::move(p), c, 1);
}

net::awaitable<std::vector<Json>> Client::fetch_open_orders(std::optional<std::string> symbol, CallOptions call) {
  const Call c = begin(call);
  const std::shared_ptr<const Markets> markets = co_await ensure_markets(c);
  Params p;
  // Without a symbol the orders of all markets come back, at a weight of 40 instead of 1.
  if (symbol) p.add("symbol", markets->market(*symbol).id);
  const Json raw =
      co_await request(true, HttpMethod::Get, "/fapi/v1/openOrders", std::move(p), c, symbol ? 1 : 40);
  if (!raw.is_array()) throw_error(ErrorKind::BadResponse, "binanceusdm GET /fapi/v1/openOrders answer is not a list");
  std::vector<Json> out;
  for (const Json& e : raw) out.push_back(parse_order(e, markets.get()));
  co_return out;
}

// --- the rest -----------------------------------------------------------------------

void Client::close() { transport_->close(); }

std::size_t Client::connections_opened() const { return transport_->connections_opened(); }

std::string Client::new_client_order_id() {
  const std::string prefix = options_.broker_id.empty() ? "" : "x-" + options_.broker_id;
  // The random part is 22 characters, or fewer where the limit demands it: no broker id gives 22
  // in all, one of 5 gives 7 + 22 = 29, and one of 20 gives 22 + 14 = 36.
  return prefix + random_alnum(std::min<std::size_t>(22, kMaxClientOrderId - prefix.size()));
}

}  // namespace orvane::exchange
