/*
 * Turns the asynchronous client's calls into ordinary blocking ones. A call here makes the
 * client's awaitable and hands it to run, which spawns it on the object's own event loop, drives
 * that loop on the calling thread until no work is left, and then returns the result or throws the
 * error. The loop and the client persist between calls, so markets loaded by one call serve the
 * next.
 */
#include "exchange/blocking_client.hpp"

namespace orvane::exchange {

// The client takes its executor from ioc_, so ioc_ has to stay declared before client_: it is then
// built first and destroyed last.
BlockingClient::BlockingClient(ClientOptions options, Clock& clock)
    : client_(ioc_.get_executor(), std::move(options), clock) {}

void BlockingClient::drive() {
  // A loop that has run out of work stays stopped, and run would return at once with the new task
  // untouched; restart clears that state.
  ioc_.restart();
  ioc_.run();
}

void BlockingClient::run(boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  // The handler writes to a local by reference, which holds because drive does not return before
  // the loop has run dry. An exception from the task arrives here as a pointer, to be thrown again
  // on the caller's side once the loop is done.
  boost::asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e) { error = e; });
  drive();
  if (error) std::rethrow_exception(error);
}

// The awaitable does nothing until run spawns it; argument checks inside the client therefore also
// fail through the error path of run.
std::shared_ptr<const Markets> BlockingClient::load_markets(bool reload, CallOptions call) {
  return run(client_.load_markets(reload, call));
}
Json BlockingClient::fetch_exchange_info(CallOptions call) { return run(client_.fetch_exchange_info(call)); }
std::int64_t BlockingClient::load_time_difference(CallOptions call) { return run(client_.load_time_difference(call)); }
void BlockingClient::ping(CallOptions call) { run(client_.ping(call)); }
Json BlockingClient::fetch_order_book(std::string symbol, std::optional<int> limit, CallOptions call) {
  return run(client_.fetch_order_book(std::move(symbol), limit, call));
}
std::vector<Candle> BlockingClient::fetch_ohlcv(std::string symbol, std::string timeframe,
                                                std::optional<std::int64_t> since_ms, std::optional<int> limit,
                                                CallOptions call) {
  return run(client_.fetch_ohlcv(std::move(symbol), std::move(timeframe), since_ms, limit, call));
}
Json BlockingClient::fetch_ticker(std::string symbol, CallOptions call) {
  return run(client_.fetch_ticker(std::move(symbol), call));
}
double BlockingClient::fetch_mark_price(std::string symbol, CallOptions call) {
  return run(client_.fetch_mark_price(std::move(symbol), call));
}
std::vector<TickerPrice> BlockingClient::fetch_ticker_prices(std::vector<std::string> symbols, CallOptions call) {
  return run(client_.fetch_ticker_prices(std::move(symbols), call));
}
Json BlockingClient::set_leverage(int leverage, std::string symbol, CallOptions call) {
  return run(client_.set_leverage(leverage, std::move(symbol), call));
}
Json BlockingClient::fetch_trading_fees(CallOptions call) { return run(client_.fetch_trading_fees(call)); }
Json BlockingClient::fetch_balance(CallOptions call) { return run(client_.fetch_balance(call)); }
std::vector<Json> BlockingClient::fetch_positions(std::vector<std::string> symbols, CallOptions call) {
  return run(client_.fetch_positions(std::move(symbols), call));
}
bool BlockingClient::fetch_position_mode(CallOptions call) { return run(client_.fetch_position_mode(call)); }
Json BlockingClient::create_order(std::string symbol, std::string type, std::string side, double amount,
                                  std::optional<double> price, OrderParams params, CallOptions call) {
  return run(client_.create_order(std::move(symbol), std::move(type), std::move(side), amount, price,
                                  std::move(params), call));
}
Json BlockingClient::cancel_order(std::string id, std::string symbol, CallOptions call) {
  return run(client_.cancel_order(std::move(id), std::move(symbol), call));
}
Json BlockingClient::cancel_all_orders(std::string symbol, CallOptions call) {
  return run(client_.cancel_all_orders(std::move(symbol), call));
}
std::vector<Json> BlockingClient::fetch_open_orders(std::optional<std::string> symbol, CallOptions call) {
  return run(client_.fetch_open_orders(std::move(symbol), call));
}

}  // namespace orvane::exchange
