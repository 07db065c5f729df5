// The shared-memory channel on its hot path: the recorder's write of a market
// snapshot record and the trader's read of it, once a second each.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <random>
#include <string>

#include "infrastructure/json_text.hpp"
#include "infrastructure/velmora_shm.hpp"

namespace {

using nlohmann::ordered_json;

ordered_json mark_record(double price, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  return ordered_json{{"mark_price", price + jitter(rng)},
                      {"index_price", price + jitter(rng)},
                      {"funding_rate", 0.0001 + jitter(rng) * 1e-4},
                      {"event_ts", 1750000000.123},
                      {"next_funding_ts", 1750003200.0}};
}

ordered_json book_record(double mid, int levels, const ordered_json& mark, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> qty(1, 99999);
  auto bids = ordered_json::array();
  auto asks = ordered_json::array();
  for (int i = 0; i < levels; ++i) {
    bids.push_back({mid - 0.05 - i * 0.1, qty(rng) / 1000.0});
    asks.push_back({mid + 0.05 + i * 0.1, qty(rng) / 1000.0});
  }
  ordered_json book{{"bids", bids}, {"asks", asks}, {"mid", mid}};
  for (const auto& [k, v] : mark.items()) book[k] = v;
  return book;
}

// A market snapshot record (ts, marks, books, funding) of two trading and
// four context symbols, its books as deep as it takes to reach `bytes`.
ordered_json snapshot(std::size_t bytes) {
  const std::pair<const char*, double> symbols[] = {{"BTC/USDT:USDT", 60012.3},
                                                    {"ETH/USDT:USDT", 3012.45},
                                                    {"SOL/USDT:USDT", 145.123},
                                                    {"BNB/USDT:USDT", 601.2}};
  for (int levels = 1;; ++levels) {
    std::mt19937_64 rng(7);
    ordered_json marks, books, funding;
    for (const auto& [sym, price] : symbols) marks[sym] = mark_record(price, rng);
    for (const char* sym : {"BTC/USDT:USDT", "ETH/USDT:USDT"}) {
      books[sym] = book_record(marks[sym]["mark_price"].get<double>(), levels, marks[sym], rng);
      funding[sym] = marks[sym]["funding_rate"];
    }
    ordered_json record{{"ts", 1750000000.456}, {"marks", marks}, {"books", books}, {"funding", funding}};
    if (orvane::dump_json(record, {",", ":", true}).size() >= bytes) return record;
  }
}

std::string block_name(const char* tag) { return "orvane_bench_" + std::to_string(::getpid()) + "_" + tag; }

void BM_WriteThenRead(benchmark::State& state) {
  const auto record = snapshot(static_cast<std::size_t>(state.range(0)));
  const auto name = block_name("wr");
  orvane::SharedMemoryManager writer(true, name);
  orvane::SharedMemoryManager reader(false, name);
  for (auto _ : state) {
    writer.write(record);
    auto got = reader.read();
    benchmark::DoNotOptimize(got);
  }
  state.counters["payload_bytes"] = static_cast<double>(orvane::dump_json(record, {",", ":", true}).size());
}
BENCHMARK(BM_WriteThenRead)->Arg(2500)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  const auto record = snapshot(static_cast<std::size_t>(state.range(0)));
  orvane::SharedMemoryManager writer(true, block_name("w"));
  for (auto _ : state) writer.write(record);
}
BENCHMARK(BM_Write)->Arg(2500)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_Read(benchmark::State& state) {
  const auto name = block_name("r");
  orvane::SharedMemoryManager writer(true, name);
  orvane::SharedMemoryManager reader(false, name);
  writer.write(snapshot(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto got = reader.read();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Read)->Arg(2500)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
