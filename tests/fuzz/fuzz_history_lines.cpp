// The trader's reading of recorder history files: the input is the text of
// one file, or of several separated by lines "---", read for the legs
// BTC/USDT:USDT and ETH/USDT:USDT.
//
// Checked, for the full reading (every line parsed whole):
//  - every priced frame has two prices above 0, and comes from a line that
//    another JSON reader (nlohmann) takes for JSON;
//  - the lines are independent: the text read whole gives the frames of its
//    lines read one by one, up to the first line that ends the file, and
//    ends early exactly when one does.
// And for the fast reading (each line's leading `ts` first, only due lines
// read whole), that it gives the samples, gap flag, last sample time and
// file errors of the full reading, except where a line is a record that
// nlohmann reads as a map whose first member is a number `ts` less than
// 300 s after the last sample and whose second is a map `data`: such a line
// may be passed over unread instead of ending its file or taking a sample by
// a later `ts` key. The sampling rule is restated here, not taken from the
// code under test.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "trader/history_bootstrap.hpp"

namespace {

using namespace orvane;
using fuzz::broken;
using fuzz::same_bits;

constexpr std::size_t kMaxLines = 16;
constexpr std::size_t kMaxFiles = 4;
constexpr long kMaxWalks = 100000;
const std::string kA = "BTC/USDT:USDT";
const std::string kB = "ETH/USDT:USDT";

bool same_frame(const PricedFrame& x, const PricedFrame& y) {
  return same_bits(x.ts, y.ts) && same_bits(x.price_a, y.price_a) && same_bits(x.price_b, y.price_b);
}

bool same_read(const HistoryRead& x, const HistoryRead& y) {
  if (x.ratios.size() != y.ratios.size() || x.cleared != y.cleared || !same_bits(x.last_ts, y.last_ts) ||
      x.errors != y.errors)
    return false;
  for (std::size_t i = 0; i < x.ratios.size(); ++i)
    if (!same_bits(x.ratios[i], y.ratios[i])) return false;
  return true;
}

// The first two members of a JSON text's top-level map, as far as the
// allowance needs them.
class LeadingMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) root_map_ = true;
    if (depth_ == 1 && member_ == 2) data_map_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && ++member_ <= 2) (member_ == 1 ? first_ : second_) = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    valid_ = false;
    return false;
  }

  // The leading `ts` of a record shaped {"ts": <number>, "data": {...}, ...}.
  std::optional<double> ts() const {
    if (valid_ && root_map_ && first_ == "ts" && second_ == "data" && data_map_) return ts_;
    return std::nullopt;
  }

 private:
  bool scalar(std::optional<double> v) {
    if (depth_ == 1 && member_ == 1) ts_ = v;
    return true;
  }

  int depth_ = 0;
  int member_ = 0;
  bool valid_ = true;
  bool root_map_ = false;
  bool data_map_ = false;
  std::string first_, second_;
  std::optional<double> ts_;
};

std::optional<double> leading_ts(std::string_view line) {
  LeadingMembers members;
  nlohmann::json::sax_parse(line.begin(), line.end(), &members);
  return members.ts();
}

// What the full reading makes of one line, and its leading `ts`.
struct LineFacts {
  std::optional<PricedFrame> frame;
  std::optional<std::string> error;  // ends the file
  std::optional<double> leading_ts;
};

// Every result the fast reading may give: the full reading's, with any
// choice of the lines it may pass over. Gives up (false) past kMaxWalks.
class Allowed {
 public:
  explicit Allowed(const std::vector<std::vector<LineFacts>>& files) : files_(files) {}

  bool explore() {
    HistoryRead start;
    walk(0, 0, start);
    return walks_ <= kMaxWalks;
  }
  bool holds(const HistoryRead& read) const {
    for (const auto& r : results_)
      if (same_read(r, read)) return true;
    return false;
  }

 private:
  static bool due(const HistoryRead& s, double ts) { return ts - s.last_ts >= 300.0; }
  static void offer(HistoryRead& s, const PricedFrame& f) {
    if (!due(s, f.ts)) return;
    if (s.last_ts > 0.0 && f.ts - s.last_ts > 3600.0) {
      s.ratios.clear();
      s.cleared = true;
    }
    s.ratios.push_back(std::log(f.price_a) - std::log(f.price_b));
    s.last_ts = f.ts;
  }

  void walk(std::size_t k, std::size_t i, HistoryRead s) {
    if (++walks_ > kMaxWalks) return;
    if (k == files_.size()) {
      results_.push_back(std::move(s));
      return;
    }
    if (i == files_[k].size()) {
      s.errors.emplace_back();
      walk(k + 1, 0, std::move(s));
      return;
    }
    const LineFacts& line = files_[k][i];
    const bool matters = line.error || (line.frame && due(s, line.frame->ts));
    if (matters && line.leading_ts && !due(s, *line.leading_ts)) walk(k, i + 1, s);  // passed over
    if (line.error) {
      s.errors.push_back(line.error);
      walk(k + 1, 0, std::move(s));
      return;
    }
    if (line.frame) offer(s, *line.frame);
    walk(k, i + 1, std::move(s));
  }

  const std::vector<std::vector<LineFacts>>& files_;
  std::vector<HistoryRead> results_;
  long walks_ = 0;
};

void check_full_reading(std::string_view text, const std::vector<std::string_view>& lines) {
  const HistoryFileScan whole = scan_history_text(text, kA, kB);
  for (const auto& f : whole.frames)
    if (!(f.price_a > 0.0 && f.price_b > 0.0)) broken("a priced frame without two prices above 0", text);

  HistoryFileScan joined;
  for (const std::string_view line : lines) {
    HistoryFileScan one = scan_history_text(line, kA, kB);
    if (one.frames.size() > 1) broken("one line gave more than one frame", line);
    if (!one.frames.empty() && !nlohmann::json::accept(line)) broken("a line that is not JSON gave a frame", line);
    joined.frames.insert(joined.frames.end(), one.frames.begin(), one.frames.end());
    if (one.error) {
      joined.error = one.error;
      break;
    }
  }
  if (whole.error.has_value() != joined.error.has_value() || whole.frames.size() != joined.frames.size())
    broken("the text read whole differs from its lines read one by one", text);
  for (std::size_t i = 0; i < whole.frames.size(); ++i)
    if (!same_frame(whole.frames[i], joined.frames[i]))
      broken("the text read whole differs from its lines read one by one", text);
}

void check_fast_reading(std::string_view text, const std::vector<std::string_view>& lines) {
  // The files, and what the full reading makes of each line of them (the
  // line read after as many blank lines as precede it, so that its errors
  // name its line in its file).
  std::vector<std::string_view> files;
  std::vector<std::vector<LineFacts>> facts(1);
  std::size_t file_begin = 0;  // offsets in `text`
  for (const std::string_view line : lines) {
    const auto at = static_cast<std::size_t>(line.data() - text.data());
    if (line == "---" && files.size() + 1 < kMaxFiles) {
      files.push_back(text.substr(file_begin, at - file_begin));
      file_begin = std::min(at + line.size() + 1, text.size());
      facts.emplace_back();
      continue;
    }
    const std::string numbered = std::string(facts.back().size(), '\n') + std::string(line);
    const HistoryFileScan one = scan_history_text(numbered, kA, kB);
    LineFacts f;
    if (!one.frames.empty()) f.frame = one.frames.front();
    f.error = one.error;
    f.leading_ts = leading_ts(line);
    facts.back().push_back(std::move(f));
  }
  files.push_back(text.substr(file_begin));

  const HistoryRead fast = read_history_texts(files, kA, kB);
  Allowed allowed(facts);
  if (!allowed.explore()) return;  // too many choices to try them all
  if (!allowed.holds(fast)) broken("the fast reading differs from the full reading beyond what is allowed", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = fuzz::split_lines(text, kMaxLines + 1);
  if (lines.size() > kMaxLines) return -1;  // keep inputs short; not added to the corpus

  check_full_reading(text, lines);
  check_fast_reading(text, lines);
  return 0;
}
