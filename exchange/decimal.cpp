/*
 * Holds a number as a 128-bit integer and a count of decimals, so cutting, rounding and comparing
 * stay in integers. Text enters through parse, and a double takes the same path after being
 * printed as its shortest digits. Operations on two numbers first widen both to the larger scale;
 * those that return a number end in normalised, which restores the stored form that text prints.
 * Unreadable input comes back empty, while arithmetic that leaves the range throws.
 */
#include "exchange/decimal.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvane::exchange {
namespace {

constexpr int kMaxDigits = 36;
constexpr int kMaxScale = 36;

__int128 pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

const __int128 kLimit = pow10(kMaxDigits);

__int128 abs128(__int128 v) { return v < 0 ? -v : v; }

// units × 10^by, refusing anything that would leave the 36-digit range.
__int128 widen(__int128 units, int by) {
  if (by == 0 || units == 0) return units;
  if (by > kMaxDigits) throw std::overflow_error("decimal out of range");
  const __int128 f = pow10(by);
  // The bound is 10^38 / f, so the product stays below 10^38 and fits __int128, which ends near
  // 1.7×10^38. Dividing the bound instead of multiplying first keeps the check itself from
  // overflowing.
  if (abs128(units) >= kLimit * 100 / f) throw std::overflow_error("decimal out of range");
  return units * f;
}

__int128 times(__int128 a, __int128 b) {
  __int128 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("decimal out of range");
  return r;
}

}  // namespace

Decimal Decimal::normalised(__int128 units, int scale) {
  // Trailing zeros dropped, as parse leaves a number.
  while (scale > 0 && units != 0 && units % 10 == 0) {
    units /= 10;
    --scale;
  }
  // Checked only after the zeros are gone, since a widened value may have up to 38 digits and
  // still shrink back to 36 or fewer.
  if (abs128(units) >= kLimit) throw std::overflow_error("decimal out of range");
  Decimal d;
  d.units_ = units;
  d.scale_ = units == 0 ? 0 : scale;
  return d;
}

// Gathers all digits into one integer and turns the point and the exponent into a scale: "0.043"
// gives units 43 and scale 3, "1e-05" gives units 1 and scale 5. At least one digit is required,
// so "5." and ".5" pass but "." and "-" do not.
std::optional<Decimal> Decimal::parse(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  __int128 units = 0;
  int digits = 0;  // significant digits taken into `units`
  int frac = 0;
  bool any = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    // Leading zeros do not count towards the 36 digits.
    if (units != 0 || c != '0') {
      if (++digits > kMaxDigits) return std::nullopt;
    }
    units = units * 10 + (c - '0');
    if (point) ++frac;
  }
  if (!any) return std::nullopt;
  int exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const char* b = s.data() + i;
    // from_chars reads a minus sign but refuses a plus, so the plus is stepped over here.
    if (i < s.size() && s[i] == '+') ++b;
    const auto r = std::from_chars(b, s.data() + s.size(), exp);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  if (exp > 1000 || exp < -1000) return std::nullopt;

  int scale = frac - exp;
  // Drop trailing zeros so that the scale says what the digits say.
  while (scale > 0 && units != 0 && units % 10 == 0) {
    units /= 10;
    --scale;
  }
  if (units == 0) scale = 0;
  // A negative scale means zeros still to append: "6e4" has scale -4 and becomes 60000 with scale
  // 0. The digit count is tested first so that the multiplication cannot overflow.
  if (scale < 0) {
    if (digits - scale > kMaxDigits) return std::nullopt;
    units *= pow10(-scale);
    scale = 0;
  }
  // Tested after trailing zeros are dropped, so "1.0e-36" starts at scale 37 and is still accepted
  // at 36.
  if (scale > kMaxScale) return std::nullopt;
  Decimal d;
  d.units_ = neg ? -units : units;
  d.scale_ = scale;
  return d;
}

std::optional<Decimal> Decimal::from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Shortest round-trip digits; the parser takes the exponent form.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

int Decimal::decimals() const { return scale_; }

std::string Decimal::text() const {
  if (units_ == 0) return "0";
  __int128 a = abs128(units_);
  std::string digits;
  while (a > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  }
  // Pads to one digit more than the scale so that a digit stands before the point: units 43 at
  // scale 3 become "0043", then "0.043".
  if (static_cast<int>(digits.size()) <= scale_) digits.insert(0, static_cast<std::size_t>(scale_ + 1) - digits.size(), '0');
  std::string out = units_ < 0 ? "-" : "";
  const std::size_t whole = digits.size() - static_cast<std::size_t>(scale_);
  out.append(digits, 0, whole);
  if (scale_ > 0) {
    out.push_back('.');
    out.append(digits, whole);
  }
  return out;
}

// Reading the text back rounds once, to the nearest double; dividing by a power of ten in floating
// point could round more than once.
double Decimal::to_double() const {
  const std::string t = text();
  double v = 0.0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// Both sides must fit at the common scale, so even == and < can throw std::overflow_error when a
// very large number meets one with many decimals.
int Decimal::compare(const Decimal& a, const Decimal& b) {
  const int s = std::max(a.scale_, b.scale_);
  const __int128 x = widen(a.units_, s - a.scale_);
  const __int128 y = widen(b.units_, s - b.scale_);
  return x < y ? -1 : (x > y ? 1 : 0);
}

Decimal Decimal::truncate_to(const Decimal& step) const {
  if (step.units_ <= 0) throw std::invalid_argument("step must be positive");
  const int s = std::max(scale_, step.scale_);
  const __int128 a = widen(units_, s - scale_);
  const __int128 b = widen(step.units_, s - step.scale_);
  // Integer division drops the remainder towards zero: 1.2345 at step 0.01 is 12345 / 100 = 123
  // steps, then 12300 at scale 4, stored as 1.23.
  return normalised(times(a / b, b), s);
}

Decimal Decimal::round_half_up_to(const Decimal& step) const {
  if (step.units_ <= 0) throw std::invalid_argument("step must be positive");
  const int s = std::max(scale_, step.scale_);
  const __int128 a = widen(units_, s - scale_);
  const __int128 b = widen(step.units_, s - step.scale_);
  __int128 q = a / b;
  const __int128 rem = abs128(a % b);
  // Same as 2 × rem >= b, without a doubling that could overflow. For 3012.625 at 0.01, a is
  // 3012625, b is 10 and rem is 5, so q goes from 301262 to 301263. The direction comes from a
  // because q is 0, without a sign, for values smaller than one step.
  if (rem >= b - rem) q += a < 0 ? -1 : 1;
  return normalised(times(q, b), s);
}

bool Decimal::multiple_of(const Decimal& step) const {
  if (step.units_ <= 0) throw std::invalid_argument("step must be positive");
  const int s = std::max(scale_, step.scale_);
  return widen(units_, s - scale_) % widen(step.units_, s - step.scale_) == 0;
}

std::string decimal_text(double v) {
  const auto d = Decimal::from_double(v);
  if (!d) {
    // from_double gives nothing both for non-finite values and for those out of range; only the
    // first are errors here.
    if (!std::isfinite(v)) throw std::invalid_argument("not a finite number");
    // Beyond 36 digits (never a price or a quantity): the fixed form of the
    // shortest digits is still plain text.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return d->text();
}

}  // namespace orvane::exchange
