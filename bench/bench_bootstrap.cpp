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
// Each run times, one after the other so that the machine's load falls on
// all alike:
//  - the bootstrap itself (PairsTrader::_bootstrap_history: the fast reading
//    on its default threads), and the fast reading on one thread;
//  - a plain read of the same bytes, read() in the same 1 MB blocks and
//    nothing else, on the bootstrap's threads and on one: the floor;
//  - the full reading (every line parsed whole) that the bootstrap used
//    before, on the same threads.
// It checks that the fast and the full reading give the same samples, gap
// flag, last sample time and file errors, and prints medians; the last line
// is
//   result: median_seconds=<s> one_thread_seconds=<s> floor_seconds=<s>
//     floor_one_thread_seconds=<s> full_seconds=<s> threads=<n> samples=<n>
//     sum=<sum of samples> bytes=<n>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: every byte of the files read into a 1 MB buffer, as the
// bootstrap reads them, and nothing done with them; the files shared out to
// `threads` threads the same way. Returns the bytes read.
std::uintmax_t plain_read(const std::vector<fs::path>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uintmax_t> total{0};
  const auto work = [&] {
    std::vector<char> buffer(1 << 20);
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::uintmax_t>(n);
      ::close(fd);
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  helpers.clear();
  return total;
}

bool same(const orvane::HistoryRead& x, const orvane::HistoryRead& y) {
  return x.ratios == y.ratios && x.cleared == y.cleared && x.last_ts == y.last_ts && x.errors == y.errors;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir_arg;
  bool force_generate = false;
  int runs = 7;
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

  const auto files = orvane::newest_history_files(fs::path("data") / "history", kHours);
  const std::string& sym_a = cfg.symbols[0];
  const std::string& sym_b = cfg.symbols[1];
  // The bootstrap's own number of threads.
  const unsigned threads = std::min<unsigned>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u),
                                              static_cast<unsigned>(files.size()));

  // Both readings once, unhurried: the same result, and the page cache warm.
  const orvane::HistoryRead fast = orvane::read_history_files(files, sym_a, sym_b);
  const orvane::HistoryRead full = orvane::sample_history(orvane::scan_history_files(files, sym_a, sym_b));
  if (!same(fast, full)) {
    std::fprintf(stderr, "the fast reading differs from the full one: %zu samples against %zu\n",
                 fast.ratios.size(), full.ratios.size());
    return 1;
  }

  std::vector<double> ours, one_thread, floor, floor_one, full_times;
  std::size_t samples = 0;
  double sample_sum = 0.0;
  {
    orvane::set_out(quiet);
    orvane::PairsTrader trader(cfg, options);
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      if (plain_read(files, threads) != bytes) return 1;
      floor.push_back(seconds_since(t0));

      trader.ratio_history.clear();
      trader.last_sample_ts = 0.0;
      t0 = std::chrono::steady_clock::now();
      trader._bootstrap_history(kHours);
      ours.push_back(seconds_since(t0));
      samples = trader.ratio_history.size();
      sample_sum = 0.0;
      for (double v : trader.ratio_history) sample_sum += v;

      t0 = std::chrono::steady_clock::now();
      if (plain_read(files, 1) != bytes) return 1;
      floor_one.push_back(seconds_since(t0));

      t0 = std::chrono::steady_clock::now();
      const auto single = orvane::read_history_files(files, sym_a, sym_b, 1);
      one_thread.push_back(seconds_since(t0));
      if (!same(single, fast)) return 1;

      t0 = std::chrono::steady_clock::now();
      const auto again = orvane::sample_history(orvane::scan_history_files(files, sym_a, sym_b, threads));
      full_times.push_back(seconds_since(t0));
    }
    orvane::set_out(orvane::console_out());
  }

  const double m = median(ours), m1 = median(one_thread), f = median(floor), f1 = median(floor_one),
               mf = median(full_times);
  std::printf("%zu files, %.1f MB; medians over %d runs; the fast and the full reading took the same %zu samples\n",
              files.size(), bytes / 1e6, runs, fast.ratios.size());
  std::printf("bootstrap (fast reading, %u threads): %7.1f ms (%5.2f GB/s), %.2fx the plain read\n", threads,
              m * 1e3, bytes / m / 1e9, m / f);
  std::printf("fast reading on one thread:           %7.1f ms (%5.2f GB/s), %.2fx the plain read on one thread\n",
              m1 * 1e3, bytes / m1 / 1e9, m1 / f1);
  std::printf("plain read, %u threads:                %7.1f ms (%5.2f GB/s)\n", threads, f * 1e3, bytes / f / 1e9);
  std::printf("plain read, one thread:               %7.1f ms (%5.2f GB/s)\n", f1 * 1e3, bytes / f1 / 1e9);
  std::printf("full reading (the reference: every line parsed), %u threads: %.1f ms, %.1fx the fast reading\n", threads,
              mf * 1e3, mf / m);
  std::printf(
      "result: median_seconds=%.6f one_thread_seconds=%.6f floor_seconds=%.6f floor_one_thread_seconds=%.6f "
      "full_seconds=%.6f threads=%u samples=%zu sum=%.12g bytes=%ju\n",
      m, m1, f, f1, mf, threads, samples, sample_sum, bytes);

  fs::current_path(fs::temp_directory_path());
  if (temporary) fs::remove_all(root);
  return 0;
}
