#pragma once
// Our client for Binance USDT-M futures: the subset of calls the system
// makes, with the unified shapes the system reads.
//
// Asynchronous: every call is an awaitable on the event loop the client was
// made with, and every call of one client must come from that loop's thread
// (no lock is taken). The client must outlive its calls. BlockingClient
// (blocking_client.hpp) runs the same calls to completion for the control
// panel.
//
// Each call has one deadline: the client's time-out (20000 ms) unless the
// call names its own; it covers the pacing wait, the market loading the call
// may need and the request itself (the host's name lookup included), and
// never affects another call.
//
// Private calls are signed (HMAC-SHA256 over the exact parameter text,
// `signature` last, key in X-MBX-APIKEY, `timestamp` corrected by the
// measured server-time offset, `recvWindow`). A private call with an empty
// key or secret fails with AuthenticationError without sending anything.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/errors.hpp"
#include "exchange/markets.hpp"
#include "exchange/rate_limit.hpp"
#include "exchange/records.hpp"
#include "exchange/signing.hpp"
#include "platform/clock.hpp"

namespace orvane::exchange {

class HttpTransport;
class Resolver;

struct ClientOptions {
  std::string api_key;
  std::string secret;
  std::string base_url{kDefaultFapiUrl};  // Endpoints::fapi_url
  std::string ca_bundle;                  // Endpoints::ca_bundle; empty = system store
  // Broker identifier (Endpoints::broker_id): client order ids begin with
  // "x-" and it; at most 20 characters of [.A-Z:/a-z0-9_-].
  std::string broker_id;
  std::chrono::milliseconds timeout{20000};
  std::int64_t recv_window_ms = 20000;
  // load_markets also measures the server-time offset.
  bool adjust_for_time_difference = true;
  // Token bucket of request weight (the exchange counts weight per minute).
  bool enable_rate_limit = true;
  double rate_limit_per_second = 20.0;
  double rate_limit_burst = 40.0;
  // Where the exchange's host name is looked up; null = Resolver::system().
  std::shared_ptr<Resolver> resolver;

  // Base URL, CA bundle and broker identifier from the endpoint settings.
  static ClientOptions from_endpoints(const Endpoints& endpoints, std::string api_key, std::string secret);
};

struct CallOptions {
  // This call's own time-out, instead of the client's.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct OrderParams {
  std::optional<bool> reduce_only{};             // sent as "true" / "false" when set
  std::optional<std::string> time_in_force{};    // GTC, IOC, FOK, GTX, GTD; wins over post_only
  bool post_only = false;                        // GTX when no time_in_force is given
  std::optional<std::string> client_order_id{};  // instead of a generated one
};

struct TickerPrice {
  std::string id;      // "SOLUSDT"
  std::string symbol;  // "SOL/USDT:USDT" when known
  double price = 0.0;
  std::string price_text;  // as the exchange wrote it
};

enum class HttpMethod { Get, Post, Delete, Put };

class Client {
 public:
  // Throws std::invalid_argument for a bad base URL or broker identifier,
  // and when the CA bundle cannot be loaded.
  Client(boost::asio::any_io_executor executor, ClientOptions options, Clock& clock = system_clock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // --- markets -------------------------------------------------------------
  // GET /fapi/v1/exchangeInfo (and /fapi/v1/time first when the offset is
  // adjusted). Loaded once; a failed load is tried again by the next call
  // that needs the markets.
  boost::asio::awaitable<std::shared_ptr<const Markets>> load_markets(bool reload = false, CallOptions call = {});
  bool markets_loaded() const { return markets_ != nullptr; }
  // Throws BadSymbol for a symbol the loaded markets lack, and when no
  // markets are loaded.
  const Market& market(std::string_view symbol) const;
  // The amount truncated to the market's step, as plain text; throws
  // InvalidOrder when it truncates to 0.
  std::string amount_to_precision(std::string_view symbol, double amount) const;
  // The price rounded to the market's tick, halves up, as plain text.
  std::string price_to_precision(std::string_view symbol, double price) const;
  // The raw exchange information, without touching the markets table.
  boost::asio::awaitable<Json> fetch_exchange_info(CallOptions call = {});

  // --- time ----------------------------------------------------------------
  // GET /fapi/v1/time. Measures local minus server time in ms (positive
  // when the local clock is ahead), keeps it for later signed requests and
  // returns it.
  boost::asio::awaitable<std::int64_t> load_time_difference(CallOptions call = {});
  std::int64_t time_difference() const { return time_difference_ms_; }

  // --- public --------------------------------------------------------------
  boost::asio::awaitable<void> ping(CallOptions call = {});  // GET /fapi/v1/ping
  // GET /fapi/v1/depth; `limit` one of 5, 10, 20, 50, 100, 500, 1000.
  boost::asio::awaitable<Json> fetch_order_book(std::string symbol, std::optional<int> limit = std::nullopt,
                                                CallOptions call = {});
  // GET /fapi/v1/klines; oldest first, the last one still open.
  boost::asio::awaitable<std::vector<Candle>> fetch_ohlcv(std::string symbol, std::string timeframe,
                                                          std::optional<std::int64_t> since_ms = std::nullopt,
                                                          std::optional<int> limit = std::nullopt,
                                                          CallOptions call = {});
  boost::asio::awaitable<Json> fetch_ticker(std::string symbol, CallOptions call = {});  // GET /fapi/v1/ticker/24hr
  // GET /fapi/v1/premiumIndex: the symbol's mark price; throws BadResponse
  // when the answer carries none.
  boost::asio::awaitable<double> fetch_mark_price(std::string symbol, CallOptions call = {});
  // GET /fapi/v1/ticker/price for several perpetuals (unified symbols, each
  // checked against the symbol form) or, with none, for all. Needs no
  // markets.
  boost::asio::awaitable<std::vector<TickerPrice>> fetch_ticker_prices(std::vector<std::string> symbols,
                                                                       CallOptions call = {});

  // --- private -------------------------------------------------------------
  boost::asio::awaitable<Json> set_leverage(int leverage, std::string symbol, CallOptions call = {});
  // GET /fapi/v1/accountConfig: the account's fee tier applied to every
  // market → {symbol: {info, symbol, maker, taker, percentage, tierBased}}.
  boost::asio::awaitable<Json> fetch_trading_fees(CallOptions call = {});
  boost::asio::awaitable<Json> fetch_balance(CallOptions call = {});  // GET /fapi/v3/account
  // GET /fapi/v3/positionRisk for the given symbols, or the whole account
  // when none are given.
  boost::asio::awaitable<std::vector<Json>> fetch_positions(std::vector<std::string> symbols = {},
                                                            CallOptions call = {});
  // GET /fapi/v1/positionSide/dual: true in hedge mode (the system trades in
  // one-way mode).
  boost::asio::awaitable<bool> fetch_position_mode(CallOptions call = {});
  // POST /fapi/v1/order. `type` "limit" or "market" (any letter case), `side`
  // "buy" or "sell". The amount is truncated to the step, a limit price
  // rounded to the tick; a market order carries no price and no time in
  // force. Returns the unified order.
  boost::asio::awaitable<Json> create_order(std::string symbol, std::string type, std::string side, double amount,
                                            std::optional<double> price = std::nullopt, OrderParams params = {},
                                            CallOptions call = {});
  boost::asio::awaitable<Json> cancel_order(std::string id, std::string symbol, CallOptions call = {});
  // GET /fapi/v1/order: one order by its exchange id (digits) or client
  // order id, whatever its status. An order the exchange does not know
  // raises OrderNotFound.
  boost::asio::awaitable<Json> fetch_order(std::string id, std::string symbol, CallOptions call = {});
  // DELETE /fapi/v1/allOpenOrders; returns the exchange's answer.
  boost::asio::awaitable<Json> cancel_all_orders(std::string symbol, CallOptions call = {});
  boost::asio::awaitable<std::vector<Json>> fetch_open_orders(std::optional<std::string> symbol = std::nullopt,
                                                              CallOptions call = {});

  // --- any endpoint ----------------------------------------------------------
  // The one road of every request: pacing, signing, sending, error mapping.
  // `weight` is the exchange's request weight.
  boost::asio::awaitable<Json> public_request(HttpMethod method, std::string path, Params params = {},
                                              CallOptions call = {}, double weight = 1.0);
  boost::asio::awaitable<Json> private_request(HttpMethod method, std::string path, Params params = {},
                                               CallOptions call = {}, double weight = 1.0);

  // Closes the client's connections; a later call opens new ones.
  void close();

  // A new client order id: broker prefix + unique part, at most 36
  // characters of [.A-Z:/a-z0-9_-].
  std::string new_client_order_id();
  std::size_t connections_opened() const;

 private:
  using time_point = Clock::time_point;
  struct Call {
    time_point deadline;
    std::int64_t timeout_ms;
  };
  Call begin(const CallOptions& call) const;

  // A public GET of `path` for one symbol (the market's id as `symbol`,
  // weight 1): the raw answer and the unified symbol.
  struct SymbolAnswer {
    Json raw;
    std::string symbol;
  };
  boost::asio::awaitable<SymbolAnswer> public_symbol_get(std::string path, std::string symbol, CallOptions call);
  // The table, held for the whole call: a reload meanwhile cannot free it.
  boost::asio::awaitable<std::shared_ptr<const Markets>> ensure_markets(const Call& call);
  // /fapi/v1/order for one order: its query or its cancel.
  boost::asio::awaitable<Json> one_order(HttpMethod method, std::string id, std::string symbol, Call c);
  boost::asio::awaitable<std::shared_ptr<const Markets>> load_markets_within(const Call& call);
  boost::asio::awaitable<std::int64_t> load_time_difference_within(const Call& call);
  boost::asio::awaitable<Json> request(bool signed_request, HttpMethod method, std::string path, Params params,
                                       const Call& call, double weight);
  boost::asio::awaitable<void> pace(double weight, const Call& call, const std::string& label);

  ClientOptions options_;  // key and secret moved out into the fields below
  SecretText api_key_;
  SecretText secret_;
  std::unique_ptr<HmacSha256> signer_;  // keyed with the secret, when there is one
  Clock& clock_;
  std::unique_ptr<HttpTransport> transport_;
  std::shared_ptr<const Markets> markets_;
  std::int64_t time_difference_ms_ = 0;

  std::optional<TokenBucket> bucket_;
  // Requests wait until this steady time after a 429 or 418 (Retry-After).
  std::optional<time_point> hold_until_;
  ErrorKind hold_kind_ = ErrorKind::RateLimitExceeded;
};

}  // namespace orvane::exchange
