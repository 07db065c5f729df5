#include "market_data/order_book.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "infrastructure/text_format.hpp"

namespace orvane {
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

// Converts one level, or throws naming the side, the position and the value.
Level convert(const RawLevel& raw, bool bid, std::size_t index) {
  const auto price = read_real(raw.price);
  const auto qty = read_real(raw.qty);
  const auto fail = [&](const char* what, const LevelValue& v) {
    throw BookError(std::string(side_name(bid)) + " level " + std::to_string(index) + ": " + what + " " +
                    describe(v) + " is not a finite number");
  };
  if (!price || !std::isfinite(*price)) fail("price", raw.price);
  if (!qty || !std::isfinite(*qty)) fail("quantity", raw.qty);
  return {*price, *qty};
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
