// The trader's reading of a recorder history file: the input is the file's
// text, read for the legs BTC/USDT:USDT and ETH/USDT:USDT.
//
// Checked:
//  - every priced frame has two prices above 0, and comes from a line that
//    another JSON reader (nlohmann) takes for JSON;
//  - the lines are independent: the text read whole gives the frames of its
//    lines read one by one, up to the first line that ends the file, and
//    ends early exactly when one does.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "trader/history_bootstrap.hpp"

namespace {

using namespace orvane;
using fuzz::broken;
using fuzz::same_bits;

constexpr std::size_t kMaxLines = 16;
const std::string kA = "BTC/USDT:USDT";
const std::string kB = "ETH/USDT:USDT";

bool same_frame(const PricedFrame& x, const PricedFrame& y) {
  return same_bits(x.ts, y.ts) && same_bits(x.price_a, y.price_a) && same_bits(x.price_b, y.price_b);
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

  return 0;
}
