// Timed run of the trader's history bootstrap over a day of recorder files.
//
//   bench_bootstrap [--dir DIR] [--generate] [--runs N]
//
// Without --dir the files are generated into a temporary folder that is
// removed at the end. With --dir, files are generated there when --generate
// is given or DIR/data/history holds none, and kept (so that
// bench/run_bootstrap_compare.sh can run the Python reference on the same
// files). The generated files follow the recorder's line format: 24 hourly
// files, one line a second, four symbols with 20 levels a side and a few
// trades each (about 3.6 KB a line, 300 MB in all).
//
// Prints one line per measurement; the last line is
//   result: median_seconds=<s> best_seconds=<s> samples=<n> sum=<sum of samples> bytes=<n>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
#include "tests/support/test_support.hpp"
#include "trader/history_bootstrap.hpp"
#include "trader/trader_pairs.hpp"

namespace fs = std::filesystem;
using orvane::append_py_repr;

namespace {

constexpr int kHours = 24;
constexpr int kLinesPerHour = 3600;
constexpr double kStart = 1750032000.0;  // 2025-06-16T00:00:00Z

struct Symbol {
  const char* name;
  long ticks;        // the price in ticks
  double per_unit;   // ticks per unit of price (10 for a 0.1 tick)
  double price(long offset) const { return static_cast<double>(ticks + offset) / per_unit; }
};

// One history line in the recorder's format: ", " and ": " separators,
// reals in their shortest form.
void append_line(std::string& out, double ts, std::vector<Symbol>& symbols, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> step(-5, 5);
  std::uniform_int_distribution<int> qty(1, 5000);
  std::uniform_int_distribution<int> trade_count(0, 3);
  out += "{\"ts\": ";
  append_py_repr(out, ts);
  out += ", \"data\": {";
  for (std::size_t s = 0; s < symbols.size(); ++s) {
    Symbol& sym = symbols[s];
    sym.ticks = std::max(100L, sym.ticks + step(rng));
    if (s) out += ", ";
    out += '"';
    out += sym.name;
    out += "\": {\"bids\": [";
    for (int i = 0; i < 20; ++i) {
      if (i) out += ", ";
      out += '[';
      append_py_repr(out, sym.price(-(i + 1)));
      out += ", ";
      append_py_repr(out, qty(rng) / 1000.0);
      out += ']';
    }
    out += "], \"asks\": [";
    for (int i = 0; i < 20; ++i) {
      if (i) out += ", ";
      out += '[';
      append_py_repr(out, sym.price(i + 1));
      out += ", ";
      append_py_repr(out, qty(rng) / 1000.0);
      out += ']';
    }
    out += "], \"trades\": [";
    const int trades = trade_count(rng);
    for (int t = 0; t < trades; ++t) {
      if (t) out += ", ";
      out += "{\"price\": ";
      append_py_repr(out, sym.price(0));
      out += ", \"qty\": ";
      append_py_repr(out, qty(rng) / 1000.0);
      out += ", \"is_buyer_maker\": ";
      out += (qty(rng) % 2) ? "true" : "false";
      out += ", \"ts\": ";
      append_py_repr(out, ts - 0.05 * (t + 1));
      out += '}';
    }
    out += "], \"mark\": ";
    append_py_repr(out, sym.price(0));
    out += ", \"funding\": 0.0001, \"htf\": {}}";
  }
  out += "}}\n";
}

std::uintmax_t generate(const fs::path& history) {
  fs::create_directories(history);
  std::vector<Symbol> symbols = {{"BTC/USDT:USDT", 650000, 10.0},
                                 {"ETH/USDT:USDT", 350000, 100.0},
                                 {"SOL/USDT:USDT", 15000, 100.0},
                                 {"BNB/USDT:USDT", 60000, 100.0}};
  std::mt19937_64 rng(42);
  std::uintmax_t bytes = 0;
  std::string text;
  for (int h = 0; h < kHours; ++h) {
    const double hour_start = kStart + h * 3600.0;
    const std::string iso = orvane::ts_iso(hour_start);  // "YYYY-MM-DDTHH:MM:SSZ"
    const std::string file_name = "redede_" + iso.substr(0, 10) + "_" + iso.substr(11, 2) + ".jsonl";
    text.clear();
    for (int i = 0; i < kLinesPerHour; ++i) append_line(text, hour_start + i + 0.25, symbols, rng);
    FILE* f = std::fopen((history / file_name).c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", (history / file_name).c_str());
      std::exit(1);
    }
    bytes += text.size();
  }
  return bytes;
}

std::uintmax_t folder_bytes(const fs::path& history) {
  std::uintmax_t bytes = 0;
  for (const auto& f : orvane::newest_history_files(history, kHours)) bytes += fs::file_size(f);
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir_arg;
  bool force_generate = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir_arg = argv[++i];
    else if (a == "--generate")
      force_generate = true;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_bootstrap [--dir DIR] [--generate] [--runs N]\n");
      return 2;
    }
  }
  const bool temporary = dir_arg.empty();
  fs::path root;
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = fs::absolute(dir_arg);
    fs::create_directories(root);
  }
  const fs::path history = root / "data" / "history";

  std::uintmax_t bytes = 0;
  if (force_generate || !fs::is_directory(history) || orvane::newest_history_files(history, kHours).empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = generate(history);
    std::printf("generated %d files, %.1f MB, in %.2f s\n", kHours, bytes / 1e6, seconds_since(t0));
  } else {
    bytes = folder_bytes(history);
  }
  fs::current_path(root);

  orvane::test::NullSink quiet;
  orvane::BotConfig cfg = orvane::load_cfg("none.yaml");
  orvane::PairsTraderOptions options;
  const std::string tag = std::to_string(::getpid());
  options.market_shm_name = "orvane_bench_market_" + tag;
  options.signals_shm_name = "orvane_bench_signals_" + tag;
  options.signals_shm_size = 1 << 16;

  std::vector<double> times;
  std::size_t samples = 0;
  double sample_sum = 0.0;
  {
    orvane::set_out(quiet);
    orvane::PairsTrader trader(cfg, options);
    for (int r = 0; r < runs; ++r) {
      trader.ratio_history.clear();
      trader.last_sample_ts = 0.0;
      const auto t0 = std::chrono::steady_clock::now();
      trader._bootstrap_history(24);
      times.push_back(seconds_since(t0));
      samples = trader.ratio_history.size();
      sample_sum = 0.0;
      for (double v : trader.ratio_history) sample_sum += v;
    }
    orvane::set_out(orvane::console_out());
  }

  // The scan alone on one thread, for scale.
  const auto files = orvane::newest_history_files(history, kHours);
  const auto t1 = std::chrono::steady_clock::now();
  const auto scans = orvane::scan_history_files(files, cfg.symbols[0], cfg.symbols[1], 1);
  const double single = seconds_since(t1);

  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("bootstrap of %zu files (%.1f MB): best %.1f ms, median %.1f ms over %d runs (%.2f GB/s)\n",
              files.size(), bytes / 1e6, times.front() * 1e3, median * 1e3, runs, bytes / median / 1e9);
  std::printf("scan on one thread: %.1f ms (%.2f GB/s)\n", single * 1e3, bytes / single / 1e9);
  std::printf("result: median_seconds=%.6f best_seconds=%.6f samples=%zu sum=%.12g bytes=%ju\n", median,
              times.front(), samples, sample_sum, bytes);

  fs::current_path(fs::temp_directory_path());
  if (temporary) fs::remove_all(root);
  return 0;
}
