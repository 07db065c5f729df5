#pragma once
// JSON texts from other programs (the exchange's answers, the records of the
// shared-memory blocks) read into the client's Json in work that grows with
// the text alone.
//
// nlohmann's ordered map looks through every key it holds before it adds
// one, so its own parser needs minutes for a map of a million keys. Here
// simdjson reads the text and the tree is built with an index for big maps.
// A repeated key keeps its first place and takes the last value, as
// nlohmann's parser does.

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "exchange/markets.hpp"  // Json

namespace orvane::exchange {

// The tree of a parsed value; false when it nests containers deeper than
// `max_depth`, the map itself counted (`out` is then partly built).
bool to_json(simdjson::dom::element element, Json& out, int max_depth);
bool to_json(simdjson::dom::object object, Json& out, int max_depth);

struct JsonRead {
  std::optional<Json> value;  // nothing when the text was refused
  std::string fault;          // why: "text that is not JSON", "JSON nested deeper than 16 levels", ...
};

// One JSON text, read with a parser kept per thread.
JsonRead read_json(std::string_view text, int max_depth);

}  // namespace orvane::exchange
