/*
 * Finds or makes adapters by symbol with a linear scan, and later closes their clients one at a
 * time.
 */
#include "infrastructure/exchange_manager.hpp"

#include <exception>

namespace orvane {

ExchangeManager::ExchangeManager(const BotConfig& cfg_, net::any_io_executor executor, Clock& clock,
                                 exchange::Endpoints endpoints)
    : cfg(cfg_), executor_(std::move(executor)), clock_(clock), endpoints_(std::move(endpoints)) {}

BinanceAdapter& ExchangeManager::get_adapter(const std::string& symbol) {
  for (auto& [sym, adapter] : adapters)
    if (sym == symbol) return *adapter;
  adapters.emplace_back(symbol, std::make_unique<BinanceAdapter>(cfg, symbol, executor_, clock_, endpoints_));
  // The reference points at the heap object, so it stays valid when a later symbol makes the
  // vector reallocate.
  return *adapters.back().second;
}

// Nothing is closed until the returned awaitable is awaited or spawned.
net::awaitable<void> ExchangeManager::close_all() {
  std::exception_ptr first;
  for (auto& [sym, adapter] : adapters) {
    if (!adapter->exchange) continue;
    try {
      adapter->exchange->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  co_return;
}

}  // namespace orvane
