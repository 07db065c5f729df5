// Step 9 of the trading tick: the entry rules. They open a spread through
// the resting entry of the order execution, which comes with the adapter
// layer; until then they do nothing.

#include "trader/trader_pairs.hpp"

namespace orvane {

net::awaitable<void> PairsTrader::_entry_rules(const TickSignal&) { co_return; }

}  // namespace orvane
