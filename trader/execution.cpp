// Order execution: the spread close and the resting entry. Both go through
// the per-symbol exchange adapters of the exchange manager.

#include <stdexcept>

#include "trader/trader_pairs.hpp"

namespace orvane {

net::awaitable<bool> PairsTrader::_execute_spread(int, double, double) {
  throw std::runtime_error("order execution is not available");
  co_return false;
}

}  // namespace orvane
