// Number and record text forms on the hot paths of the recorder and trader.

#include <benchmark/benchmark.h>

#include <random>

#include "infrastructure/json_text.hpp"
#include "infrastructure/text_format.hpp"

namespace {

void BM_PyRepr(benchmark::State& state) {
  // The fixed seed gives the same 1024 values on every run, so timings stay comparable; drawing
  // them before the loop keeps the generator's cost out.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(1.0, 100000.0);
  std::vector<double> values(1024);
  for (auto& v : values) v = dist(rng);
  std::size_t i = 0;
  // The mask wraps the index because 1024 is a power of two: 1023 is followed by 0. Change the
  // size and the mask together.
  for (auto _ : state) benchmark::DoNotOptimize(orvane::py_repr(values[i++ & 1023]));
}
BENCHMARK(BM_PyRepr);

// Prices as the exchange quotes them: one or two decimals.
void BM_PyReprPrice(benchmark::State& state) {
  std::vector<double> values(1024);
  // Runs from 60000.0 up to 60102.3 at i = 1023.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 60000.0 + static_cast<double>(i) * 0.1;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::py_repr(values[i++ & 1023]));
}
BENCHMARK(BM_PyReprPrice);

void BM_DumpBookRecord(benchmark::State& state) {
  nlohmann::ordered_json book;
  auto bids = nlohmann::ordered_json::array();
  auto asks = nlohmann::ordered_json::array();
  for (int i = 0; i < 20; ++i) {
    // Each push adds a two-number array, price then quantity; bids fall to 59998.1 at i = 19.
    bids.push_back({60000.0 - i * 0.1, 0.5 + i});
    asks.push_back({60000.1 + i * 0.1, 0.25 + i});
  }
  book["bids"] = bids;
  book["asks"] = asks;
  book["mid"] = 60000.05;
  std::string out;
  for (auto _ : state) {
    out.clear();
    orvane::dump_json(out, book);
    benchmark::DoNotOptimize(out.data());
  }
  // The book never changes, so the last pass's length stands for every pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_DumpBookRecord);

}  // namespace

BENCHMARK_MAIN();
