// The market snapshot record's text, built straight from the frame and the
// collector's marks: once a second, without a tree in between.

#include <algorithm>

#include "infrastructure/json_text.hpp"
#include "market_data/redede.hpp"

namespace orvane::redede {
namespace {

// The channel's encoding: compact, ASCII only.
constexpr JsonStyle kChannelJson{",", ":", true};

void key(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  dump_json_string(out, name, true);
  out += ':';
}

}  // namespace

void append_market_snapshot(std::string& out, const Frame& frame,
                            const VelmoraDataCollector::SymbolMap<std::optional<MarkRecord>>& marks,
                            const std::vector<std::string>& followed, const std::vector<std::string>& symbols) {
  // Trading symbols, each once, in the settings' order.
  std::vector<const std::string*> trading;
  trading.reserve(symbols.size());
  for (const auto& s : symbols)
    if (std::none_of(trading.begin(), trading.end(), [&](const std::string* t) { return *t == s; }))
      trading.push_back(&s);

  out += "{\"ts\":";
  dump_json_real(out, frame.ts);

  out += ",\"marks\":{";
  bool first = true;
  for (const auto& sym : followed) {
    const auto it = marks.find(sym);
    if (it == marks.end()) continue;
    key(out, first, sym);
    append_json(out, it->second, kChannelJson);
  }

  out += "},\"books\":{";
  first = true;
  for (const std::string* sym : trading) {
    const SymbolRecord* record = frame.find(*sym);
    if (!record) continue;
    key(out, first, *sym);
    append_json(out, record->book, kChannelJson);
  }

  out += "},\"funding\":{";
  first = true;
  for (const std::string* sym : trading) {
    const auto it = marks.find(*sym);
    key(out, first, *sym);
    dump_json_real(out, it != marks.end() && it->second ? it->second->funding_rate : 0.0);
  }
  out += "}}";
}

}  // namespace orvane::redede
