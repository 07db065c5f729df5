// The leg prices the trader takes from a market snapshot record.

#include <gtest/gtest.h>
#include <simdjson.h>

#include "trader/market_snapshot.hpp"

namespace orvane {
namespace {

// Wraps one call of the reader: its result comes back unchanged, nullopt for a record it can't
// use, and its exceptions pass through. The default symbols are the legs named in the records
// below.
std::optional<LegPrices> prices_of(const std::string& record, const std::string& a = "BTC/USDT:USDT",
                                   const std::string& b = "ETH/USDT:USDT") {
  std::string padded = record;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the copy must own
  // that many extra bytes.
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  // The view ends at record.size(), which keeps the added spaces out of the JSON. It points into
  // the local copy and is valid only during this call.
  return snapshot_leg_prices(std::string_view(padded.data(), record.size()), a, b);
}

TEST(SnapshotLegPrices, MarkElseBookMidElseZero) {
  struct Case {
    const char* name;
    std::string record;
    // nullopt stands for a record that can't be used. A LegPrices given only two values keeps the
    // default ts, which a record without a time must also yield.
    std::optional<LegPrices> expected;
  };
  // BTC's best bid 100 and best ask 102 give (100 + 102) / 2 = 101. ETH has an ask but no bid, so
  // it has no mid and must read 0, not 50.
  const std::string books =
      R"("books": {"BTC/USDT:USDT": {"bids": [[100.0, 1.0], [99.0, 2.0]], "asks": [[102.0, 1.0]], "mid": 101.0},
                   "ETH/USDT:USDT": {"bids": [], "asks": [[50.0, 1.0]], "mid": 0.0}})";
  // A marks map, even an empty one, is what makes a record usable; a missing price only makes its
  // leg 0. One case puts books first and the time last, so the result must not depend on key
  // order.
  const Case cases[] = {
      {"marks of both legs",
       R"({"ts": 1.0, "marks": {"BTC/USDT:USDT": {"mark_price": 65000.5, "index_price": 1.0},
           "ETH/USDT:USDT": {"mark_price": 3500.25}}, "books": {}, "funding": {}})",
       LegPrices{65000.5, 3500.25, 1.0}},
      {"leg A without mark takes its book mid; leg B's book is one-sided",
       R"({"ts": 1.0, "marks": {"BTC/USDT:USDT": {}, "ETH/USDT:USDT": {"mark_price": 0.0}}, )" + books + "}",
       LegPrices{101.0, 0.0, 1.0}},
      {"books before marks, the time last", "{" + books + R"(, "marks": {"ETH/USDT:USDT": {"mark_price": 3500.0}}, )"
                                                        R"("ts": 1750000000.25})",
       LegPrices{101.0, 3500.0, 1750000000.25}},
      {"leg not collected reads 0", R"({"marks": {"BTC/USDT:USDT": {"mark_price": 65000.0}}})", LegPrices{65000.0, 0.0}},
      {"empty marks is a usable record", R"({"marks": {}})", LegPrices{0.0, 0.0}},
      {"no marks: not usable", R"({"ts": 1.0, "books": {}})", std::nullopt},
      {"marks null: not usable", R"({"marks": null})", std::nullopt},
      {"empty record: not usable", "{}", std::nullopt},
      {"not a map: not usable", "[1, 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = prices_of(c.record);
    // This has to be an ASSERT: the lines below dereference both optionals, which needs both to
    // hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->mark_a, c.expected->mark_a) << c.name;
    EXPECT_DOUBLE_EQ(got->mark_b, c.expected->mark_b) << c.name;
    // The record's own time, when it carries one.
    EXPECT_EQ(got->ts, c.expected->ts) << c.name;
  }
  // Once marks is a map, a value of the wrong type throws instead of reading as 0 or falling back
  // to the book.
  EXPECT_THROW(prices_of(R"({"marks": {"BTC/USDT:USDT": {"mark_price": "high"}}})"), std::runtime_error);
  // A leg given as an empty map falls back to its book, but null in its place is an error.
  EXPECT_THROW(prices_of(R"({"marks": {"BTC/USDT:USDT": null}})"), std::runtime_error);
  EXPECT_THROW(prices_of(R"({"ts": "now", "marks": {}})"), std::runtime_error);
}

// A value the rule reads that is no JSON at all is the reader's own error,
// like one of the wrong type, never another kind of exception.
TEST(SnapshotLegPrices, MalformedValuesAreTheReadersError) {
  // The broken value moves through the record: marks itself, the time, a key after a mark_price
  // that already read well, and the asks of a book.
  const char* records[] = {
      R"({"marks": nu})",
      R"({"ts": tru, "marks": {}})",
      R"({"marks": {"BTC/USDT:USDT": {"mark_price": 1, "x": }}})",
      R"({"marks": {}, "books": {"ETH/USDT:USDT": {"bids": [[1, 1]], "asks": [[}}})",
  };
  for (const char* record : records) {
    try {
      prices_of(record);
    } catch (const std::runtime_error&) {
      continue;
    } catch (const std::exception& e) {
      // The handler above takes std::runtime_error, so anything else derived from std::exception,
      // such as simdjson's own error type, lands here and fails the test.
      ADD_FAILURE() << record << ": " << e.what();
    }
  }
}

// The recorder writes short reals, but any writer may share the block: a
// long decimal reads as the value it writes, wherever the rule reads one.
TEST(SnapshotLegPrices, LongDecimalsReadExactly) {
  struct Case {
    const char* name;
    std::string record;
    LegPrices expected;
  };
  // Near 0.5 doubles lie about 1e-16 apart, so 0.5 plus 1e-23 rounds to 0.5. The exponent case has
  // 25 digits, more than a 64-bit integer holds, and 6.50005e24 * 1e-20 = 65000.5. The book here
  // carries no "mid", so its 101 must come from the bids and asks.
  const Case cases[] = {
      {"mark with twenty zeros", R"({"marks": {"BTC/USDT:USDT": {"mark_price": 0.95000000000000000000}}})",
       LegPrices{0.95, 0.0}},
      {"mark with a far last digit", R"({"marks": {"ETH/USDT:USDT": {"mark_price": 0.50000000000000000000001}}})",
       LegPrices{0.0, 0.5}},
      {"long mark in exponent form", R"({"marks": {"BTC/USDT:USDT": {"mark_price": 6500050000000000000000000e-20}}})",
       LegPrices{65000.5, 0.0}},
      {"book mid of long prices",
       R"({"marks": {}, "books": {"BTC/USDT:USDT": {"bids": [[100.00000000000000000000001, 1]],
           "asks": [[102.000000000000000000000000, 1]]}}})",
       LegPrices{101.0, 0.0}},
      {"long time", R"({"ts": 1750000000.2500000000000000000, "marks": {}})", LegPrices{0.0, 0.0, 1750000000.25}},
      {"below the smallest double", R"({"marks": {"BTC/USDT:USDT": {"mark_price": 1e-400}}})", LegPrices{0.0, 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = prices_of(c.record);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Compared with EXPECT_EQ because EXPECT_DOUBLE_EQ allows 4 units in the last place and would
    // let a slightly misrounded conversion pass.
    EXPECT_EQ(got->mark_a, c.expected.mark_a) << c.name;
    EXPECT_EQ(got->mark_b, c.expected.mark_b) << c.name;
    EXPECT_EQ(got->ts, c.expected.ts) << c.name;
  }
  // Beyond a double's range it is no number.
  EXPECT_THROW(prices_of(R"({"marks": {"BTC/USDT:USDT": {"mark_price": 1e400}}})"), std::runtime_error);
}

}  // namespace
}  // namespace orvane
