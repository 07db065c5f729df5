#pragma once
// Owns one exchange adapter per symbol, made on first use.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/exchange_adapter.hpp"

namespace orvane {

class ExchangeManager {
 public:
  ExchangeManager(const BotConfig& cfg, net::any_io_executor executor, Clock& clock = system_clock(),
                  exchange::Endpoints endpoints = exchange::Endpoints::from_environment());

  // The symbol's adapter, made (without any request) the first time.
  BinanceAdapter& get_adapter(const std::string& symbol);
  // Closes every adapter's client, one after the other. Every client is
  // closed even when one fails; the first failure then reaches the caller.
  net::awaitable<void> close_all();

  const BotConfig& cfg;
  // In creation order; entries are never removed.
  std::vector<std::pair<std::string, std::unique_ptr<BinanceAdapter>>> adapters;

 private:
  net::any_io_executor executor_;
  Clock& clock_;
  exchange::Endpoints endpoints_;
};

}  // namespace orvane
