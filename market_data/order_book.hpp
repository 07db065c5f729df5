#pragma once
// The level-2 book of one symbol.
//
// Each side is held as a vector sorted best price first (bids high to low,
// asks low to high) with one entry per price. The depth stream replaces the
// whole book ten times a second with 20 levels a side, so a sorted vector
// that is swapped in whole beats any node-based map, and every reader
// (`top_levels`, `mid`) gets its order for free.
//
// Books live on the recorder's event loop inside the collector; no lock.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// (price, quantity).
using Level = std::pair<double, double>;

// One element of a level as it arrives: a number, or a decimal text (the
// exchange sends texts). `Invalid` stands for anything else a message held
// there (a flag, null, a list), which no level accepts.
struct LevelValue {
  enum class Kind : unsigned char { Number, Text, Invalid };
  Kind kind = Kind::Invalid;
  double number = 0.0;
  std::string_view text;

  LevelValue() = default;
  LevelValue(double v) : kind(Kind::Number), number(v) {}            // NOLINT: implicit on purpose
  LevelValue(std::string_view t) : kind(Kind::Text), text(t) {}      // NOLINT
  LevelValue(const char* t) : kind(Kind::Text), text(t) {}           // NOLINT
};

// A (price, quantity) level before conversion. A text element must outlive
// the call that hands the level to the book.
struct RawLevel {
  LevelValue price;
  LevelValue qty;
};

// A level the book refuses: an element that does not read as a real number,
// or a price or quantity that is not finite.
class BookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Python's float() of a text, with a fast path for the plain decimal texts
// the exchange sends ("43210.10", "-0.5", "1e-05"). Non-finite results
// ("nan", "inf") are returned as such; callers decide.
std::optional<double> read_real(std::string_view text);

// The fast path of read_real: "[-]digits[.digits]" with at most 15 digits,
// correctly rounded. False for anything else (the caller then asks
// read_real).
bool read_short_decimal(std::string_view text, double& out);

// A level element as a real; nothing when it does not read as a number.
std::optional<double> read_real(const LevelValue& v);

class OrderBook {
 public:
  OrderBook() = default;

  // The book becomes exactly the given levels; a later level with the same
  // price replaces an earlier one, and a quantity of 0 (or below) is held
  // like any other. All or nothing: a bad level throws BookError and leaves
  // the previous book whole.
  void apply_snapshot(std::span<const RawLevel> bids, std::span<const RawLevel> asks);
  void apply_snapshot(std::initializer_list<RawLevel> bids, std::initializer_list<RawLevel> asks) {
    apply_snapshot(std::span<const RawLevel>(bids.begin(), bids.size()),
                   std::span<const RawLevel>(asks.begin(), asks.size()));
  }

  // Changes the given levels in place, bids first: a quantity <= 0 removes
  // the price (no error when absent), any other sets it. A bad level throws
  // BookError; the levels before it stay applied.
  void apply_delta(std::span<const RawLevel> bids, std::span<const RawLevel> asks);
  void apply_delta(std::initializer_list<RawLevel> bids, std::initializer_list<RawLevel> asks) {
    apply_delta(std::span<const RawLevel>(bids.begin(), bids.size()),
                std::span<const RawLevel>(asks.begin(), asks.size()));
  }

  // The best `n` levels of each side: bids highest price first, asks lowest
  // first. A side with fewer levels gives all it has.
  std::pair<std::vector<Level>, std::vector<Level>> top_levels(std::size_t n) const;
  // Appends the best `n` levels of each side to `bids_out` / `asks_out`.
  void top_levels(std::size_t n, std::vector<Level>& bids_out, std::vector<Level>& asks_out) const;

  // 0.5 x (best bid + best ask) over every level held (zero quantities
  // included, no test of a crossed book); 0.0 while a side is empty.
  double mid() const;

  // Whole sides, best first.
  std::span<const Level> bids() const { return bids_; }
  std::span<const Level> asks() const { return asks_; }
  std::size_t bid_count() const { return bids_.size(); }
  std::size_t ask_count() const { return asks_.size(); }

 private:
  std::vector<Level> bids_;
  std::vector<Level> asks_;
  // Staging sides for apply_snapshot, swapped with the live ones, so a book
  // in steady state allocates nothing per snapshot.
  std::vector<Level> next_bids_;
  std::vector<Level> next_asks_;
};

}  // namespace orvane
