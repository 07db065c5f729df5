#pragma once
// The fake exchange's market, account and rules, without any networking:
// one request in, one answer out. Every method locks; the server thread and
// the test thread share it.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fake_exchange/fake_exchange.hpp"

namespace orvane::fake {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  std::string body;   // raw
  std::string content_type;
  std::optional<std::string> api_key;  // the X-MBX-APIKEY header
  int connection = 0;
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::optional<int> retry_after;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  bool close_after = false;
  std::string location;
};

class FakeMarket {
 public:
  explicit FakeMarket(const FakeConfig& config);

  FakeReply handle(const FakeRequest& request);

  void set_mark(const std::string& symbol, double mark);
  void set_book(const std::string& symbol, std::vector<Level> bids, std::vector<Level> asks);
  void set_last_price(const std::string& symbol, double last);
  void set_min_qty(const std::string& symbol, const std::string& min_qty);
  void set_klines(const std::string& symbol, const std::string& interval, std::vector<std::vector<double>> rows);
  void set_balance(double usdt);
  double balance() const;
  void set_position(const std::string& symbol, double amount, double entry_price);
  Position position(const std::string& symbol) const;
  void liquidate(const std::string& symbol, double remaining);
  void set_position_lag(const std::string& symbol, int reads, double seconds);
  int leverage(const std::string& symbol) const;
  void set_hedge_mode(bool on);
  void set_fee_tier(int tier);
  void set_time_skew_ms(std::int64_t skew);
  void set_clock(std::function<double()> wall_seconds);
  std::vector<Order> open_orders(const std::string& symbol) const;
  std::optional<Order> order(std::int64_t id) const;
  bool fill_order(std::int64_t id, std::optional<double> qty);
  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  std::vector<std::string> signatures_seen() const;

  struct Symbol {
    std::string id, base, quote, contract_type;
    std::int64_t delivery_ms = 4133404800000;
    std::string tick, step, market_step, min_qty, max_qty, market_max_qty, min_price, max_price, min_notional;
    int price_decimals = 2, qty_decimals = 3;
    double mark = 0, last = 0;
    std::vector<Level> bids, asks;
    std::int64_t book_update_id = 1;
    int leverage = 20;
    std::map<std::string, std::vector<std::vector<double>>> klines;
    Position pos;
    // A position read that trails the fills, as the real endpoint's can:
    // after a fill, the position from before it (`shown`) is answered until
    // `lag_reads` more reads of the symbol were answered and `lag_sec` have
    // passed.
    int lag_reads = 0;
    double lag_sec = 0.0;
    std::optional<Position> shown;
    int stale_reads_left = 0;
    double stale_until = 0.0;
  };

 private:
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Reject {
    int status;
    int code;
    std::string msg;
  };

  std::int64_t now_ms() const;
  FakeReply route(const FakeRequest& r, const Params& p, LoggedRequest& log, const Fault* fault);
  std::optional<Reject> authenticate(const FakeRequest& r, const Params& p, LoggedRequest& log) const;
  FakeReply control(const FakeRequest& r);
  Symbol* symbol(const std::string& id);
  const Symbol* symbol(const std::string& id) const;

  Json exchange_info() const;
  Json order_json(const Order& o) const;
  Json position_json(const Symbol& s, const Position& pos, const std::string& side) const;
  Json account_json() const;
  // `expire_after`: the order executes at most this much and the rest
  // expires (a scripted fault); nothing: the exchange's usual matching.
  FakeReply place_order(const Params& p, std::optional<double> expire_after = std::nullopt);
  void apply_fill(Symbol& s, Order& o, double qty, double price, bool maker);
  double available_balance() const;
  double unrealized() const;

  const FakeConfig config_;
  mutable std::mutex mu_;
  std::vector<Symbol> symbols_;
  std::function<double()> clock_;
  std::int64_t skew_ms_ = 0;
  double wallet_;
  int fee_tier_;
  bool hedge_ = false;
  std::int64_t next_order_id_ = 1000;
  void track(const Order& o);              // keeps open_ in step with an order's status
  std::map<std::int64_t, Order> orders_;  // every order, resting or done
  std::set<std::int64_t> open_;           // ids of the resting ones
  std::vector<Fault> faults_;
  std::vector<LoggedRequest> log_;
  std::vector<std::string> signatures_;  // every signature value received, for the whole run
};

}  // namespace orvane::fake
