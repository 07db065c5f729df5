#pragma once
// A local stand-in for the exchange's USDT-M futures REST interface, on
// 127.0.0.1, for tests and system tests.
//
// It checks what the real exchange checks (API key, HMAC signature,
// timestamp window) and keeps a small deterministic market and account:
// four perpetuals (BTC, ETH, SOL, BNB) and one dated BTC contract, marks and
// books that the test sets, orders held to the exchange's rules, resting
// limit orders that fill only when the test says so, market orders filled
// at the book, positions in one-way mode with their average entry price.
// Faults can be scripted per endpoint, and every request is logged (the
// signature only as valid or invalid).
//
// The server runs on its own thread; every method here may be called from
// any thread while it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::fake {

using Json = nlohmann::ordered_json;

struct Level {
  double price;
  double qty;
};

// A certificate and its key, both PEM, for serving https.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct FakeConfig {
  std::string api_key = "fake-api-key-0123456789";
  std::string api_secret = "fake-api-secret-0123456789";
  std::uint16_t port = 0;  // 0: any free port
  double usdt_balance = 10000.0;
  int fee_tier = 0;
  std::optional<TlsIdentity> tls;
  // Serve the /_fake/ control paths (for the standalone program).
  bool control_api = true;
};

// A scripted answer for the requests that match `method` (empty: any),
// `path` and every one of `params` (a query or body parameter with that
// value: one symbol, or one order type), used for the next `times` of them
// (-1: for ever) after the first `skip`.
// Every member has a default, so tests name only what they script.
struct Fault {
  std::string method{};
  std::string path{};
  std::vector<std::pair<std::string, std::string>> params{};
  int times = 1;
  // Matching requests let through untouched before the fault applies (the
  // third read of a position, not the first).
  int skip = 0;
  int http_status = 400;
  std::optional<int> code{};  // with `msg`: the exchange's error body
  std::string msg{};
  std::string raw_body{};  // instead of the error body (e.g. not JSON)
  std::optional<int> retry_after_seconds{};
  // Hold the answer this long (real time); the connection may be closed by
  // the client meanwhile.
  std::chrono::milliseconds delay{0};
  bool drop = false;              // close the connection without an answer
  bool close_after = false;       // answer normally, then close the connection silently
  bool after_processing = false;  // carry the request out first (an order that is placed although its answer is lost)
  bool echo_request = false;      // error body echoes the whole request, key header included
  // An order that matches is accepted (HTTP 200) but executes only
  // `executes` of its quantity, 0 by default, and the rest expires: status
  // EXPIRED, as the exchange answers a market order that finds no liquidity
  // or hits its price protection. With a part executed, a partial fill.
  bool expire = false;
  double executes = 0.0;
  // Only delay/drop/close_after: the normal answer goes out (no error).
  bool pass_through = false;
  std::string location{};  // a Location header (with a 3xx status: a redirect)
};

struct LoggedRequest {
  enum class Signature { None, Valid, Invalid };
  std::string method;
  std::string path;
  // Query and body parameters, decoded, in order; `signature` left out.
  std::vector<std::pair<std::string, std::string>> params;
  bool params_in_body = false;  // every parameter came in the body, none in the query
  Signature signature = Signature::None;
  bool api_key_sent = false;
  int status = 0;
  std::optional<int> code;
  int connection = 0;  // which connection carried it, counted from 1

  std::optional<std::string> param(const std::string& key) const;
};

struct Position {
  double amount = 0.0;  // signed: + long, − short
  double entry_price = 0.0;
};

struct Order {
  std::int64_t id = 0;
  std::string client_id;
  std::string symbol;  // exchange id
  std::string side;    // BUY / SELL
  std::string type;    // LIMIT / MARKET
  std::string time_in_force;
  double price = 0.0;
  double qty = 0.0;
  double executed = 0.0;
  double cum_quote = 0.0;
  bool reduce_only = false;
  std::string status;  // NEW, PARTIALLY_FILLED, FILLED, CANCELED, EXPIRED
  std::int64_t time_ms = 0;
  std::int64_t update_ms = 0;
};

class FakeMarket;

class FakeExchange {
 public:
  explicit FakeExchange(FakeConfig config = {});
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Throws when the port
  // cannot be bound.
  void start();
  // Stops serving: open connections are closed, held answers dropped.
  void stop();
  bool running() const;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string base_url() const;
  const FakeConfig& config() const { return config_; }

  // --- market (symbols are exchange ids: "BTCUSDT") ---------------------------
  void set_mark(const std::string& symbol, double mark);
  // Bids best first (highest), asks best first (lowest).
  void set_book(const std::string& symbol, std::vector<Level> bids, std::vector<Level> asks);
  void set_last_price(const std::string& symbol, double last);
  // The least quantity an order of the symbol may have (decimal text, a
  // multiple of its step), for markets whose minimum lies above the step.
  void set_min_qty(const std::string& symbol, const std::string& min_qty);
  // Rows [open time ms, open, high, low, close, volume]; without them the
  // klines are flat at the mark.
  void set_klines(const std::string& symbol, const std::string& interval, std::vector<std::vector<double>> rows);

  // --- account ------------------------------------------------------------------
  void set_balance(double usdt);
  double balance() const;
  void set_position(const std::string& symbol, double amount, double entry_price);
  Position position(const std::string& symbol) const;
  // The exchange liquidates part of a position: it keeps `remaining` (same
  // side, smaller), the loss at the mark is booked, no order of ours shows.
  void liquidate(const std::string& symbol, double remaining);
  // From now on a position read of the symbol trails its fills: after a
  // fill it still answers the position from before, for the next `reads`
  // reads of the symbol and for `seconds` (both must pass). 0, 0: reads
  // show every fill at once (the default). Positions the test sets show at
  // once.
  void set_position_lag(const std::string& symbol, int reads, double seconds = 0.0);
  int leverage(const std::string& symbol) const;
  void set_hedge_mode(bool on);
  void set_fee_tier(int tier);
  // The server's clock: offset from the real (or set) one, in ms.
  void set_time_skew_ms(std::int64_t skew);
  // Wall-clock source of the server, seconds since the epoch.
  void set_clock(std::function<double()> wall_seconds);

  std::vector<Order> open_orders(const std::string& symbol = {}) const;
  std::optional<Order> order(std::int64_t id) const;
  // Fills a resting order at its price, all of it or `qty`. Returns false
  // for an order that does not rest.
  bool fill_order(std::int64_t id, std::optional<double> qty = std::nullopt);

  // --- faults and log ---------------------------------------------------------------
  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Every signature value received since the start (clear_requests keeps
  // them), for tests that make sure none of them is written anywhere.
  std::vector<std::string> signatures_seen() const;
  int connections_accepted() const;

 private:
  class Server;
  FakeConfig config_;
  std::unique_ptr<FakeMarket> market_;
  std::unique_ptr<Server> server_;
};

}  // namespace orvane::fake
