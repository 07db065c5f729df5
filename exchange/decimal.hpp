#pragma once
// Exact decimal arithmetic on the texts that travel to and from the exchange.
//
// Quantities and prices are cut to the market's step and tick on their
// decimal text, never with floor(q / step) in binary floating point: 0.043
// at step 0.001 is 42.99999... steps in binary and would lose a step.
// Every number we send is plain decimal text, never exponent form.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::exchange {

// A decimal number: units × 10^-scale. Holds up to 36 significant digits,
// far more than any price, quantity or step of the exchange.
class Decimal {
 public:
  Decimal() = default;

  // Plain ("0.043", "-12", ".5") or exponent ("1e-05") text. Nothing for
  // anything else, or for values beyond 36 digits.
  static std::optional<Decimal> parse(std::string_view text);
  // The shortest decimal that reads back to `v` (1e-05 → 0.00001). Nothing
  // for NaN, infinities and values beyond 36 digits.
  static std::optional<Decimal> from_double(double v);

  bool is_zero() const { return units_ == 0; }
  bool negative() const { return units_ < 0; }
  // Number of digits after the point once trailing zeros are dropped.
  int decimals() const;

  // Plain text without exponent and without trailing zeros: "0.043", "3",
  // "60000", "0.00001", "-1.5"; zero is "0".
  std::string text() const;
  double to_double() const;

  // Whole steps of `step` towards zero; `step` must be positive. Throws
  // std::overflow_error when the digits of the two together, or of the
  // result, are beyond 36.
  Decimal truncate_to(const Decimal& step) const;
  // The nearest multiple of `step`, halves away from zero (3012.625 at 0.01
  // → 3012.63); `step` must be positive. Throws as truncate_to.
  Decimal round_half_up_to(const Decimal& step) const;
  // Whether this is a whole multiple of `step` (positive).
  bool multiple_of(const Decimal& step) const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }

 private:
  static int compare(const Decimal& a, const Decimal& b);
  static Decimal normalised(__int128 units, int scale);
  __int128 units_ = 0;
  int scale_ = 0;
};

// Plain decimal text of a double, shortest form that reads back (1e-05 →
// "0.00001", 60000.0 → "60000"). Throws std::invalid_argument for NaN and
// infinities.
std::string decimal_text(double v);

}  // namespace orvane::exchange
