#pragma once
// The client's calls run to completion on a private event loop, for the
// control panel's threads. One deadline per call: the client's time-out or
// the call's own, covering everything the call does; a call never waits
// past it, not even for a name lookup that does not answer.
//
// Use from one thread at a time (a control-panel worker makes its own).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "exchange/client.hpp"

namespace orvane::exchange {

class BlockingClient {
 public:
  explicit BlockingClient(ClientOptions options, Clock& clock = system_clock());

  Client& async() { return client_; }

  std::shared_ptr<const Markets> load_markets(bool reload = false, CallOptions call = {});
  const Market& market(std::string_view symbol) const { return client_.market(symbol); }
  std::string amount_to_precision(std::string_view symbol, double amount) const {
    return client_.amount_to_precision(symbol, amount);
  }
  Json fetch_exchange_info(CallOptions call = {});
  std::int64_t load_time_difference(CallOptions call = {});
  void ping(CallOptions call = {});
  Json fetch_order_book(std::string symbol, std::optional<int> limit = std::nullopt, CallOptions call = {});
  std::vector<Candle> fetch_ohlcv(std::string symbol, std::string timeframe,
                                  std::optional<std::int64_t> since_ms = std::nullopt,
                                  std::optional<int> limit = std::nullopt, CallOptions call = {});
  Json fetch_ticker(std::string symbol, CallOptions call = {});
  double fetch_mark_price(std::string symbol, CallOptions call = {});
  std::vector<TickerPrice> fetch_ticker_prices(std::vector<std::string> symbols, CallOptions call = {});
  Json set_leverage(int leverage, std::string symbol, CallOptions call = {});
  Json fetch_trading_fees(CallOptions call = {});
  Json fetch_balance(CallOptions call = {});
  std::vector<Json> fetch_positions(std::vector<std::string> symbols = {}, CallOptions call = {});
  bool fetch_position_mode(CallOptions call = {});
  Json create_order(std::string symbol, std::string type, std::string side, double amount,
                    std::optional<double> price = std::nullopt, OrderParams params = {}, CallOptions call = {});
  Json cancel_order(std::string id, std::string symbol, CallOptions call = {});
  Json cancel_all_orders(std::string symbol, CallOptions call = {});
  std::vector<Json> fetch_open_orders(std::optional<std::string> symbol = std::nullopt, CallOptions call = {});
  void close() { client_.close(); }

  // Runs one awaitable of this client's loop to its end and returns its
  // result or throws its error.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
    });
    drive();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(boost::asio::awaitable<void> task);

 private:
  void drive();
  boost::asio::io_context ioc_;
  Client client_;
};

}  // namespace orvane::exchange
