#pragma once
// The per-symbol gateway between the trader and the exchange: markets,
// leverage, order minimums, fees, clock offset, orders and positions.
//
// Everything runs on the trader's one event loop; the two cooperative locks
// order one adapter's own operations (orders and cancels under `_lock`, the
// market loading of `init` under `_init_lock`, always in that order), while
// two adapters work side by side.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exchange/client.hpp"
#include "exchange/endpoints.hpp"
#include "infrastructure/async_lock.hpp"
#include "infrastructure/config.hpp"
#include "platform/clock.hpp"

namespace orvane {

using Json = nlohmann::ordered_json;

// How an order goes out; `order_type` "limit" (exactly) gets the price
// floor, the minimum test, "GTC" and, with `post_only`, the post-only flag.
// Trivially destructible on purpose: GCC 12 destroys a braced temporary of
// a coroutine argument twice, so option records passed to coroutines hold
// no owning members.
struct PlaceOrderOptions {
  bool reduce_only = false;
  std::string_view order_type = "limit";
  bool post_only = true;
};

class ExchangeAdapter {
 public:
  ExchangeAdapter(const BotConfig& cfg, std::string symbol);
  virtual ~ExchangeAdapter() = default;
  ExchangeAdapter(const ExchangeAdapter&) = delete;
  ExchangeAdapter& operator=(const ExchangeAdapter&) = delete;

  virtual net::awaitable<void> init() = 0;
  virtual bool should_backoff() const = 0;
  // Never throws; answers whether the exchange confirmed the cancel.
  virtual net::awaitable<bool> cancel_all() = 0;
  // 1 sent, 0 skipped or failed; never throws. `client_order_id`, when
  // given, names the order, so that what it executed can be asked for
  // later (fetch_order) even when its answer was lost.
  virtual net::awaitable<int> place_order(std::string side, double price, double qty, PlaceOrderOptions options = {},
                                          std::string client_order_id = {}) = 0;
  virtual net::awaitable<std::vector<Json>> fetch_open_orders() = 0;
  virtual net::awaitable<void> cancel_order(std::string order_id) = 0;
  // One order of the symbol by its client order id, whatever its status
  // (the unified order: "filled", "status"); nothing when the exchange
  // does not know it (it never arrived). Other errors reach the caller.
  virtual net::awaitable<std::optional<Json>> fetch_order(std::string client_order_id) = 0;
  // A new client order id for an order of this adapter.
  virtual std::string new_client_order_id() = 0;
  // The first position record of the symbol, or nothing; errors reach the
  // caller.
  virtual net::awaitable<std::optional<Json>> fetch_position() = 0;
  // The symbol's price as the exchange gives it: its mark price, else its
  // ticker's last price. Errors reach the caller when neither is above 0.
  virtual net::awaitable<double> fetch_price() = 0;
  virtual net::awaitable<void> sync_time() = 0;

  const BotConfig& cfg;
  const std::string symbol;
  double maker_fee = 0.0002;
  double taker_fee = 0.0004;
  double min_notional;
};

class BinanceAdapter final : public ExchangeAdapter {
 public:
  // Builds the client (no request is sent). The key and secret come from
  // BINANCE_API_KEY / BINANCE_API_SECRET when those exist, even empty, else
  // from `cfg`.
  BinanceAdapter(const BotConfig& cfg, std::string symbol, net::any_io_executor executor, Clock& clock = system_clock(),
                 const exchange::Endpoints& endpoints = exchange::Endpoints::from_environment());

  // Once: markets (an error reaches the caller and the next call starts
  // again), then leverage, order minimums, fees and the position-mode check,
  // each reporting its own failure.
  net::awaitable<void> init() override;
  // Measures the clock offset, two attempts 1.0 s apart, 5 s per request;
  // reports drift above 500 ms; silent on failure.
  net::awaitable<void> sync_time() override;
  bool should_backoff() const override;
  void _set_backoff(double sec = 5.0);

  net::awaitable<bool> cancel_all() override;
  net::awaitable<int> place_order(std::string side, double price, double qty, PlaceOrderOptions options = {},
                                  std::string client_order_id = {}) override;
  net::awaitable<std::vector<Json>> fetch_open_orders() override;
  net::awaitable<void> cancel_order(std::string order_id) override;
  net::awaitable<std::optional<Json>> fetch_order(std::string client_order_id) override;
  std::string new_client_order_id() override { return exchange->new_client_order_id(); }
  net::awaitable<std::optional<Json>> fetch_position() override;
  net::awaitable<double> fetch_price() override;

  bool inited() const { return _inited; }
  double backoff_until() const { return _backoff_until; }

  std::unique_ptr<exchange::Client> exchange;
  // The market's minimum amount, as init learnt it; nothing when the market
  // gives none.
  std::optional<double> min_qty;
  // The least quantity an order of this symbol may have: the market's
  // minimum amount, or kDefaultMinQty when it gives none. The trader sizes
  // its entries and tells dust by this one rule.
  static constexpr double kDefaultMinQty = 0.001;
  double min_order_qty() const { return min_qty.value_or(kDefaultMinQty); }

 private:
  std::string stamp() const;

  Clock& clock_;
  double _backoff_until = 0.0;
  bool _inited = false;
  AsyncLock _lock;
  AsyncLock _init_lock;
};

}  // namespace orvane
