// The trader's reader of the market snapshot record: the input is the text
// of one record in the market-data block, read for the legs BTC/USDT:USDT
// and ETH/USDT:USDT.
//
// Checked:
//  - the reader gives the two leg prices, "not usable", or its
//    std::runtime_error for a value of the wrong type, and nothing else;
//  - where it gives prices, the rule restated here on nlohmann's reading of
//    the same text (whose reals are exact) gives the same prices and time:
//    a leg's mark_price, else the mid of its book's first bid and ask,
//    else 0. A text nlohmann refuses is not compared (the reader skips what
//    it does not need without checking it whole).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "tests/fuzz/fuzz_support.hpp"
#include "trader/market_snapshot.hpp"

namespace {

using namespace orvane;
using fuzz::broken;
using fuzz::depth_of;
using nlohmann::json;

const std::string kA = "BTC/USDT:USDT";
const std::string kB = "ETH/USDT:USDT";

struct WrongType {};


double number(const json& v) {
  if (!v.is_number()) throw WrongType{};
  return v.get<double>();
}

std::optional<double> first_price(const json& side) {
  if (!side.is_array()) throw WrongType{};
  if (side.empty()) return std::nullopt;
  const json& level = side.front();
  if (!level.is_array() || level.empty()) throw WrongType{};
  return number(level.front());
}

// The leg price rule on a whole tree; nothing when the record is not
// usable; WrongType where the reader must throw.
std::optional<LegPrices> rule(const json& record) {
  if (!record.is_object()) return std::nullopt;
  LegPrices prices;
  if (const auto ts = record.find("ts"); ts != record.end() && !ts->is_null()) prices.ts = number(*ts);
  const auto marks = record.find("marks");
  if (marks == record.end() || marks->is_null()) return std::nullopt;
  if (!marks->is_object()) throw WrongType{};
  const auto books = record.find("books");
  if (books != record.end() && !books->is_null() && !books->is_object()) throw WrongType{};
  double* leg[2] = {&prices.mark_a, &prices.mark_b};
  const std::string* symbol[2] = {&kA, &kB};
  for (int i = 0; i < 2; ++i) {
    if (const auto mark = marks->find(*symbol[i]); mark != marks->end()) {
      if (!mark->is_object()) throw WrongType{};
      if (const auto p = mark->find("mark_price"); p != mark->end()) *leg[i] = number(*p);
    }
    if (books == record.end() || books->is_null()) continue;
    const auto book = books->find(*symbol[i]);
    if (book == books->end()) continue;
    if (!book->is_object()) throw WrongType{};
    std::optional<double> bid, ask;
    if (const auto b = book->find("bids"); b != book->end()) bid = first_price(*b);
    if (const auto a = book->find("asks"); a != book->end()) ask = first_price(*a);
    if (*leg[i] <= 0.0 && bid && ask) *leg[i] = (*bid + *ask) / 2.0;
  }
  return prices;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string padded(input);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');

  std::optional<LegPrices> got;
  try {
    got = snapshot_leg_prices(std::string_view(padded.data(), size), kA, kB);
  } catch (const std::runtime_error&) {
    return 0;
  }
  // nlohmann takes a NUL byte for the end of its input.
  if (input.find('\0') != std::string_view::npos) return 0;
  const json tree = json::parse(input, nullptr, false);
  if (tree.is_discarded()) return 0;
  std::optional<LegPrices> expected;
  try {
    expected = rule(tree);
  } catch (const WrongType&) {
    broken("the reader took a record whose value the rule refuses", input);
  }
  // simdjson refuses a record nested deeper than its limit: not usable.
  if (!got && expected && depth_of(tree) > static_cast<int>(simdjson::DEFAULT_MAX_DEPTH)) return 0;
  if (got.has_value() != expected.has_value()) broken("usable for one reading and not for the other", input);
  if (!got) return 0;
  if (got->mark_a != expected->mark_a || got->mark_b != expected->mark_b)
    broken("leg prices " + std::to_string(got->mark_a) + " / " + std::to_string(got->mark_b) + ", the rule gives " +
               std::to_string(expected->mark_a) + " / " + std::to_string(expected->mark_b),
           input);
  if (got->ts != expected->ts) broken("the record's time differs from the rule's", input);
  return 0;
}
