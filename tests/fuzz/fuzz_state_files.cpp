// The trader's two state files: the input is the text of
// data/entry_state.json, and then the same text as data/ema_state.json,
// read by one trader's own loads (in a scratch folder of its own).
//
// Checked, for each file:
//  - a file over the size limit never loads, and one that loads nests no
//    deeper than the limit (nesting counted on the text here);
//  - every real a load takes is finite;
//  - the entry state's load prints one line, a warning of bounded length
//    when it refuses; the average's prints nothing;
//  - load, save, load again: what a load took is saved, and the saved file
//    loads to the same values, bit for bit.

#include <unistd.h>

#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "trader/json_values.hpp"
#include "trader/trader_pairs.hpp"

namespace {

using namespace orvane;
using fuzz::broken;
using fuzz::same_bits;

constexpr double kSentinel = -7.25;

// Every write of the program, kept for the checks.
class CaptureSink final : public OutputSink {
 public:
  void write(std::string_view text) override { text_.append(text); }
  void flush() override {}
  std::string take() { return std::exchange(text_, {}); }

 private:
  std::string text_;
};

CaptureSink& sink() {
  static CaptureSink s;
  return s;
}

std::filesystem::path& scratch() {
  static std::filesystem::path dir;
  return dir;
}

PairsTrader& trader() {
  static VirtualClock clock;
  static std::unique_ptr<PairsTrader> t;
  if (!t) {
    BotConfig cfg{};
    cfg.symbols = {"BTC/USDT:USDT", "ETH/USDT:USDT"};
    cfg.loop_interval_sec = 1.0;
    cfg.raw_config =
        nlohmann::ordered_json{{"pairs_trading", {{"notional_per_leg", 160.0}, {"z_entry_threshold", 4.0}}}};
    PairsTraderOptions o;
    o.clock = clock;
    const std::string tag = "orvane_fuzz_state_" + std::to_string(::getpid());
    o.market_shm_name = tag + "_market";
    o.signals_shm_name = tag + "_signals";
    o.signals_shm_size = 1 << 16;
    auto endpoints = exchange::Endpoints::defaults();
    endpoints.fapi_url = "http://127.0.0.1:9";  // never reached
    o.endpoints = endpoints;
    t = std::make_unique<PairsTrader>(cfg, o);
    // The block stays mapped; its name is not left behind.
    ::shm_unlink(("/" + o.signals_shm_name).c_str());
    ::shm_unlink(("/" + o.signals_shm_name + ".lock").c_str());
  }
  return *t;
}

void write_file(const char* path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// How deep the text nests its lists and maps, outside its strings.
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void check_bounds(std::string_view text, const char* file) {
  if (text.size() > trader_detail::kMaxStateFileBytes) broken(std::string(file) + " over the size limit loaded", text);
  if (nesting(text) > trader_detail::kMaxStateDepth) broken(std::string(file) + " nested past the limit loaded", text);
}

struct Entry {
  double mean, std, ts, mark_a, mark_b, z, hedge;
  int direction;
  std::optional<LegQuantities> qty;
  bool pending;

  explicit Entry(const PairsTrader& t)
      : mean(t.entry_mean_ratio),
        std(t.entry_std_ratio),
        ts(t.entry_ts),
        mark_a(t.entry_mark_a),
        mark_b(t.entry_mark_b),
        z(t.entry_z),
        hedge(t.HEDGE_RATIO),
        direction(t.position_direction),
        qty(t.held_legs.qty),
        pending(t.held_legs.pending) {}

  bool finite() const {
    for (const double v : {mean, std, ts, mark_a, mark_b, z, hedge})
      if (!std::isfinite(v)) return false;
    return !qty || (std::isfinite(qty->a) && std::isfinite(qty->b));
  }
  bool same_as(const Entry& o) const {
    const bool same_qty = qty.has_value() == o.qty.has_value() &&
                          (!qty || (same_bits(qty->a, o.qty->a) && same_bits(qty->b, o.qty->b)));
    return same_bits(mean, o.mean) && same_bits(std, o.std) && same_bits(ts, o.ts) && same_bits(mark_a, o.mark_a) &&
           same_bits(mark_b, o.mark_b) && same_bits(z, o.z) && same_bits(hedge, o.hedge) && direction == o.direction &&
           same_qty && pending == o.pending;
  }
};

void reset(PairsTrader& t, double v) {
  t.entry_mean_ratio = t.entry_std_ratio = t.entry_ts = t.entry_mark_a = t.entry_mark_b = t.entry_z = v;
  t.position_direction = 0;
  t.HEDGE_RATIO = t.BASE_HEDGE_RATIO;
  t.held_legs.clear();
}

void check_entry_state(PairsTrader& t, std::string_view text) {
  write_file("data/entry_state.json", text);
  reset(t, kSentinel);
  sink().take();
  const bool loaded = t._load_entry_state();
  const std::string said = sink().take();
  if (said.empty() || said.find('\n') != said.size() - 1) broken("the load printed other than one line: " + said, text);
  if (!loaded) {
    if (said.find("[WARN] Failed to load entry state: ") == std::string::npos)
      broken("a refusal without its warning", text);
    if (said.size() > 400)
      broken("a warning of " + std::to_string(said.size()) + " bytes: " + said.substr(0, 200), text);
    return;
  }
  check_bounds(text, "the entry state");
  const Entry first(t);
  if (!first.finite()) broken("a load took a real that is not finite", text);

  t._save_entry_state();
  if (!sink().take().empty()) broken("the save of a loaded state failed", text);
  reset(t, 1.5);
  if (!t._load_entry_state()) broken("a saved entry state does not load: " + sink().take(), text);
  sink().take();
  if (!Entry(t).same_as(first)) broken("a saved entry state loads to other values", text);
}

void check_average_state(PairsTrader& t, std::string_view text) {
  write_file("data/ema_state.json", text);
  t.btc_ema = kSentinel;
  sink().take();
  t._load_ema_state();
  if (!sink().take().empty()) broken("the average's load printed", text);
  if (same_bits(t.btc_ema, kSentinel)) return;  // refused (or the sentinel itself)
  check_bounds(text, "the average state");
  if (!std::isfinite(t.btc_ema)) broken("the average loaded a real that is not finite", text);

  const double loaded = t.btc_ema;
  t._save_ema_state();
  t.btc_ema = 1.5;
  t._load_ema_state();
  if (!sink().take().empty()) broken("the average's save or load printed", text);
  if (!same_bits(t.btc_ema, loaded)) broken("a saved average loads to another value", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the system has it: every save syncs its file, which on
  // a disk would make each input wait for it.
  std::error_code ec;
  const auto base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                        ? std::filesystem::path("/dev/shm")
                        : std::filesystem::temp_directory_path();
  std::string dir = (base / "orvane_fuzz_state_XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  scratch() = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  });
  std::filesystem::current_path(dir);
  set_out(sink());
  set_err(sink());
  trader();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PairsTrader& t = trader();
  check_entry_state(t, text);
  check_average_state(t, text);
  return 0;
}
