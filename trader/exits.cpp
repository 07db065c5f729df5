// Steps 5 to 8 of the trading tick: position check, orphan check, exit rules
// and the spread chase. They reach the exchange through the exchange
// manager, which comes with the adapter layer; until then they do nothing.

#include "trader/trader_pairs.hpp"

namespace orvane {

net::awaitable<bool> PairsTrader::_position_check(const TickSignal&) { co_return false; }

net::awaitable<void> PairsTrader::_orphan_check(const TickSignal&) { co_return; }

net::awaitable<void> PairsTrader::_exit_rules(const TickSignal&) { co_return; }

net::awaitable<void> PairsTrader::_spread_chase(const TickSignal&) { co_return; }

}  // namespace orvane
