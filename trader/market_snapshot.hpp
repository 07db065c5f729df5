#pragma once
// The two leg prices the trader takes from a market snapshot record.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct LegPrices {
  double mark_a = 0.0;
  double mark_b = 0.0;
  // The record's own time (`ts`, seconds since the epoch), which says how
  // old its prices are; nothing when it carries none.
  std::optional<double> ts{};
};

// The leg price rule: a leg's price is `mark_price` of its entry in `marks`
// (0.0 when the leg or the key is absent); when that is 0 or less and the
// leg's entry in `books` holds a non-empty `bids` and a non-empty `asks`, it
// is the mid of the first bid and the first ask. A leg the recorder does not
// collect reads 0.
//
// `record_text` is one JSON object followed by simdjson::SIMDJSON_PADDING
// readable bytes (SharedMemoryManager::read_text gives such a text). Nothing
// when the text is not a map or has no `marks` entry (or null there): the
// record is not usable and the main loop waits. Throws std::runtime_error
// when a value the rule reads has the wrong type (`ts` included) or is no
// JSON at all.
std::optional<LegPrices> snapshot_leg_prices(std::string_view record_text, const std::string& sym_a,
                                             const std::string& sym_b);

}  // namespace orvane
