#include "market_data/order_book.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "infrastructure/text_format.hpp"

namespace orvane {

// At most 15 digits make an integer that a double holds exactly, and one
// division by an exact power of ten is correctly rounded, so this gives the
// same double as any exact reader.
bool read_short_decimal(std::string_view t, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int decimals = -1;  // digits after the point; -1 while no point was seen
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (decimals >= 0) ++decimals;
    } else if (c == '.' && decimals < 0) {
      decimals = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const double v = static_cast<double>(mantissa) / kPow10[decimals < 0 ? 0 : decimals];
  out = negative ? -v : v;
  return true;
}

namespace {

bool plain_decimal_chars(std::string_view t) {
  for (const char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E')) return false;
  }
  return !t.empty();
}

const char* side_name(bool bid) { return bid ? "bid" : "ask"; }

std::string describe(const LevelValue& v) {
  switch (v.kind) {
    case LevelValue::Kind::Number: return py_repr(v.number);
    case LevelValue::Kind::Text: return "'" + std::string(v.text) + "'";
    case LevelValue::Kind::Invalid: break;
  }
  return "a value that is neither a number nor a text";
}

[[noreturn]] void refuse(const RawLevel& raw, bool bid, std::size_t index);

// Converts one level, or throws naming the side, the position and the value.
inline Level convert(const RawLevel& raw, bool bid, std::size_t index) {
  // Decoded stream levels arrive as numbers already.
  if (raw.price.kind == LevelValue::Kind::Number && raw.qty.kind == LevelValue::Kind::Number &&
      std::isfinite(raw.price.number) && std::isfinite(raw.qty.number))
    return {raw.price.number, raw.qty.number};
  const auto price = read_real(raw.price);
  const auto qty = read_real(raw.qty);
  if (!price || !std::isfinite(*price) || !qty || !std::isfinite(*qty)) refuse(raw, bid, index);
  return {*price, *qty};
}

void refuse(const RawLevel& raw, bool bid, std::size_t index) {
  const auto price = read_real(raw.price);
  const bool price_bad = !price || !std::isfinite(*price);
  throw BookError(std::string(side_name(bid)) + " level " + std::to_string(index) + ": " +
                  (price_bad ? "price " : "quantity ") + describe(price_bad ? raw.price : raw.qty) +
                  " is not a finite number");
}

// Sorts best first and keeps the last level given for each price. The
// exchange sends sides already sorted and unique, which costs one pass.
void normalise(std::vector<Level>& side, bool bid) {
  const auto better = [bid](const Level& a, const Level& b) { return bid ? a.first > b.first : a.first < b.first; };
  if (std::adjacent_find(side.begin(), side.end(), [&](const Level& a, const Level& b) { return !better(a, b); }) ==
      side.end())
    return;
  std::stable_sort(side.begin(), side.end(), better);
  // Within a run of equal prices the input order survives the stable sort:
  // keep the run's last level.
  std::size_t out = 0;
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i + 1 < side.size() && side[i + 1].first == side[i].first) continue;
    side[out++] = side[i];
  }
  side.resize(out);
}

void convert_side(std::span<const RawLevel> raw, std::vector<Level>& out, bool bid) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out.push_back(convert(raw[i], bid, i));
  normalise(out, bid);
}

void delta_side(std::span<const RawLevel> raw, std::vector<Level>& side, bool bid) {
  const auto better = [bid](const Level& a, double price) { return bid ? a.first > price : a.first < price; };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const Level level = convert(raw[i], bid, i);
    const auto it = std::lower_bound(side.begin(), side.end(), level.first, better);
    const bool held = it != side.end() && it->first == level.first;
    if (level.second <= 0.0) {
      if (held) side.erase(it);
    } else if (held) {
      it->second = level.second;
    } else {
      side.insert(it, level);
    }
  }
}

}  // namespace

std::optional<double> read_real(std::string_view text) {
  if (double v = 0.0; read_short_decimal(text, v)) return v;
  if (plain_decimal_chars(text)) {
    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return v;
    // Out of range, or a form from_chars reads differently: let the full
    // reader decide.
  }
  return parse_py_float(text);
}

std::optional<double> read_real(const LevelValue& v) {
  switch (v.kind) {
    case LevelValue::Kind::Number: return v.number;
    case LevelValue::Kind::Text: return read_real(v.text);
    case LevelValue::Kind::Invalid: break;
  }
  return std::nullopt;
}

void OrderBook::apply_snapshot(std::span<const RawLevel> bids, std::span<const RawLevel> asks) {
  convert_side(bids, next_bids_, true);
  convert_side(asks, next_asks_, false);
  bids_.swap(next_bids_);
  asks_.swap(next_asks_);
}

void OrderBook::apply_delta(std::span<const RawLevel> bids, std::span<const RawLevel> asks) {
  delta_side(bids, bids_, true);
  delta_side(asks, asks_, false);
}

void OrderBook::top_levels(std::size_t n, std::vector<Level>& bids_out, std::vector<Level>& asks_out) const {
  bids_out.insert(bids_out.end(), bids_.begin(), bids_.begin() + static_cast<std::ptrdiff_t>(std::min(n, bids_.size())));
  asks_out.insert(asks_out.end(), asks_.begin(), asks_.begin() + static_cast<std::ptrdiff_t>(std::min(n, asks_.size())));
}

std::pair<std::vector<Level>, std::vector<Level>> OrderBook::top_levels(std::size_t n) const {
  std::pair<std::vector<Level>, std::vector<Level>> result;
  top_levels(n, result.first, result.second);
  return result;
}

double OrderBook::mid() const {
  if (bids_.empty() || asks_.empty()) return 0.0;
  return 0.5 * (bids_.front().first + asks_.front().first);
}

}  // namespace orvane
