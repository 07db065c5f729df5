/*
 * Checks the order book's two ways of changing and the number reader its text levels depend on. A
 * snapshot replaces both sides or, when a level is bad, nothing at all; a delta edits single
 * levels and keeps what it applied before a bad one. Bids are read from the highest price down and
 * asks from the lowest up, whatever order the input had. The last test compares read_real with
 * fixed cases and then with strtod on random decimal texts.
 */
#include "market_data/order_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Levels = std::vector<Level>;

// Copies the view into a vector, since std::span has no equality operator to compare with the
// expected levels.
Levels side(std::span<const Level> s) { return Levels(s.begin(), s.end()); }

TEST(OrderBook, SnapshotsReplaceTheBook) {
  struct Case {
    const char* name;
    std::vector<std::vector<RawLevel>> snapshots;  // bids, asks, bids, asks, ... applied in pairs
    Levels bids;                                    // whole book after the last snapshot, best first
    Levels asks;
    double mid;
  };
  // The mid is the average of the best bid and best ask, and 0.0 while either side is empty. Held
  // zero-quantity levels count as best prices too: a bid of 101.0 with quantity 0.0 and an ask of
  // 102.0 give 101.5.
  const Case cases[] = {
      {"new book", {}, {}, {}, 0.0},
      {"zero-quantity levels are held",
       {{{100.0, 1.0}, {101.0, 0.0}}, {{102.0, 2.0}}},
       {{101.0, 0.0}, {100.0, 1.0}},
       {{102.0, 2.0}},
       101.5},
      {"decimal texts", {{{"100.5", "2"}}, {{"101", "0.25"}}}, {{100.5, 2.0}}, {{101.0, 0.25}}, 100.75},
      {"numbers and texts mixed", {{{"99.5", 1.0}, {99.0, "3"}}, {{"100", "1e-3"}}},
       {{99.5, 1.0}, {99.0, 3.0}}, {{100.0, 0.001}}, 99.75},
      {"second snapshot drops what it lacks",
       {{{100.0, 1.0}, {99.0, 1.0}}, {{101.0, 1.0}, {102.0, 1.0}}, {{98.0, 5.0}}, {}},
       {{98.0, 5.0}},
       {},
       0.0},
      {"same price twice keeps the later quantity",
       {{{100.0, 1.0}, {100.0, 7.0}}, {{101.0, 1.0}, {101.0, 0.0}}},
       {{100.0, 7.0}},
       {{101.0, 0.0}},
       100.5},
      {"unsorted input is read in price order",
       {{{100.0, 1.0}, {101.0, 2.0}, {99.0, 3.0}}, {{103.0, 1.0}, {102.0, 2.0}, {104.0, 3.0}}},
       {{101.0, 2.0}, {100.0, 1.0}, {99.0, 3.0}},
       {{102.0, 2.0}, {103.0, 1.0}, {104.0, 3.0}},
       101.5},
      {"crossed book mid is taken as it is", {{{105.0, 1.0}}, {{100.0, 1.0}}}, {{105.0, 1.0}}, {{100.0, 1.0}}, 102.5},
      {"bids without asks", {{{100.0, 1.0}}, {}}, {{100.0, 1.0}}, {}, 0.0},
  };
  for (const auto& c : cases) {
    OrderBook book;
    // Writing the bound as i + 1 < size keeps the unsigned arithmetic from wrapping on an empty
    // list, so the "new book" case applies no snapshot and checks a default book.
    for (std::size_t i = 0; i + 1 < c.snapshots.size(); i += 2) book.apply_snapshot(c.snapshots[i], c.snapshots[i + 1]);
    EXPECT_EQ(side(book.bids()), c.bids) << c.name;
    EXPECT_EQ(side(book.asks()), c.asks) << c.name;
    EXPECT_EQ(book.mid(), c.mid) << c.name;
  }
}

// Asking for more levels than the book holds returns those there are: n = 20 gives three a side
// here, and an empty book gives two empty lists.
TEST(OrderBook, TopLevelsTakeTheBestN) {
  OrderBook book;
  book.apply_snapshot({{100.0, 1.0}, {101.0, 2.0}, {99.0, 3.0}}, {{103.0, 1.0}, {102.0, 2.0}, {104.0, 3.0}});
  struct Case {
    std::size_t n;
    Levels bids;
    Levels asks;
  };
  const Case cases[] = {
      {0, {}, {}},
      {2, {{101.0, 2.0}, {100.0, 1.0}}, {{102.0, 2.0}, {103.0, 1.0}}},
      {20, {{101.0, 2.0}, {100.0, 1.0}, {99.0, 3.0}}, {{102.0, 2.0}, {103.0, 1.0}, {104.0, 3.0}}},
  };
  for (const auto& c : cases) {
    const auto [bids, asks] = book.top_levels(c.n);
    EXPECT_EQ(bids, c.bids) << "n=" << c.n;
    EXPECT_EQ(asks, c.asks) << "n=" << c.n;
  }
  const auto [empty_bids, empty_asks] = OrderBook().top_levels(20);
  EXPECT_TRUE(empty_bids.empty());
  EXPECT_TRUE(empty_asks.empty());
}

// A bad level anywhere refuses the whole snapshot: the previous book stays
// whole, and the error says which level.
TEST(OrderBook, BadSnapshotLeavesThePreviousBookWhole) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<RawLevel> bids;
    std::vector<RawLevel> asks;
    const char* error_part;
  };
  // Level numbers in the errors count from zero within their own side, so "bid level 1" is the
  // second bid. Only part of the message is compared; cases with a numeric value leave out how
  // that number is printed.
  const Case cases[] = {
      {"text price", {{98.0, 1.0}, {"abc", 1.0}}, {}, "bid level 1: price 'abc'"},
      {"empty quantity", {{98.0, 1.0}}, {{99.0, ""}}, "ask level 0: quantity ''"},
      {"nan number", {{nan, 1.0}}, {}, "bid level 0: price"},
      {"nan text", {}, {{99.0, "nan"}}, "ask level 0: quantity 'nan'"},
      {"infinite quantity", {{98.0, inf}}, {}, "bid level 0: quantity"},
      {"infinity text", {{"-Infinity", 1.0}}, {}, "bid level 0: price '-Infinity'"},
      {"neither number nor text", {{98.0, LevelValue()}}, {}, "bid level 0: quantity"},
      {"bad ask after good bids", {{98.0, 1.0}, {97.0, 1.0}}, {{99.0, 1.0}, {"1..0", 1.0}}, "ask level 1"},
  };
  for (const auto& c : cases) {
    OrderBook book;
    // This book has to survive the failed call on both sides, even when the bad level is an ask
    // that follows good bids. Its mid stays (100.0 + 101.0) / 2 = 100.5.
    book.apply_snapshot({{100.0, 1.0}, {99.5, 2.0}}, {{101.0, 3.0}});
    try {
      book.apply_snapshot(c.bids, c.asks);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BookError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(side(book.bids()), (Levels{{100.0, 1.0}, {99.5, 2.0}})) << c.name;
    EXPECT_EQ(side(book.asks()), (Levels{{101.0, 3.0}})) << c.name;
    EXPECT_EQ(book.mid(), 100.5) << c.name;
  }
}

TEST(OrderBook, DeltasChangeLevelsInPlace) {
  OrderBook book;
  book.apply_snapshot({{100.0, 1.0}, {99.0, 1.0}}, {{101.0, 1.0}});
  // In a delta a quantity of zero or less removes the price, unlike in a snapshot, which holds
  // zeros. So 100.0 goes, 97.0 was not there and is not added, 98.0 is inserted, 99.0 changes to
  // 2.5, and the text "0" removes the ask at 101.0.
  book.apply_delta({{100.0, 0.0}, {97.0, -1.0}, {98.0, 3.0}, {99.0, "2.5"}}, {{101.5, 4.0}, {101.0, "0"}});
  EXPECT_EQ(side(book.bids()), (Levels{{99.0, 2.5}, {98.0, 3.0}}));
  EXPECT_EQ(side(book.asks()), (Levels{{101.5, 4.0}}));

  // A bad level stops the delta there: what came before it stays applied.
  EXPECT_THROW(book.apply_delta({{96.0, 1.0}, {"x", 1.0}, {95.0, 1.0}}, {}), BookError);
  // 96.0 came before the bad text and remains; 95.0 came after it and is not reached.
  EXPECT_EQ(side(book.bids()), (Levels{{99.0, 2.5}, {98.0, 3.0}, {96.0, 1.0}}));
}

TEST(OrderBook, ReadsRealsLikePython) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Outer spaces, a plus sign, an underscore between digits and a missing digit on one side of the
  // point are accepted. Hex, trailing letters and an unfinished exponent give no value instead of
  // a partial number.
  const Case cases[] = {
      {"43210.10", 43210.10}, {"-0.5", -0.5}, {"1e-05", 1e-05}, {"2", 2.0},   {" 7.5 ", 7.5},
      {"+3", 3.0},            {"1_000.5", 1000.5}, {".5", 0.5},  {"5.", 5.0}, {"", std::nullopt},
      {"-", std::nullopt},    {"1.5e", std::nullopt}, {"0x10", std::nullopt}, {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_real(std::string_view(c.text)), c.value) << "'" << c.text << "'";
  // The sign bit is tested because -0.0 == 0.0 holds, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(*read_real(std::string_view("-0.0"))));

  // Every decimal text reads as the correctly rounded double, whatever path
  // it takes (short texts have a fast path of their own).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() % 4 == 0) ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // Keeps a digit before the point, and keeps the text from being empty or a bare "-" when both
    // digit counts are zero.
    if (int_digits == 0) text += '0';
    if (frac_digits > 0) text += '.';
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    const auto got = read_real(std::string_view(text));
    ASSERT_TRUE(got.has_value()) << text;
    // Compared exactly, without a tolerance, so an error in the last bit fails. Texts reach 22
    // digits, more than a double can hold exactly, which makes the rounding matter.
    EXPECT_EQ(*got, std::strtod(text.c_str(), nullptr)) << text;
  }
}

}  // namespace
}  // namespace orvane
