// The shared-memory channel on its hot path: the recorder's write of a market
// snapshot record and the trader's read of it, once a second each.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>

#include <simdjson.h>

#include "infrastructure/json_text.hpp"
#include "infrastructure/velmora_shm.hpp"

namespace {

using nlohmann::ordered_json;

// Values as the exchange sends them: decimal texts of a few places, read into
// the nearest real.
double decimal(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

ordered_json mark_record(double price, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  return ordered_json{{"mark_price", decimal(price + jitter(rng), 8)},
                      {"index_price", decimal(price + jitter(rng), 8)},
                      {"funding_rate", decimal(0.0001 + jitter(rng) * 1e-4, 8)},
                      {"event_ts", 1750000000.123},
                      {"next_funding_ts", 1750003200.0}};
}

ordered_json book_record(double mid, int levels, const ordered_json& mark, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> qty(1, 99999);
  auto bids = ordered_json::array();
  auto asks = ordered_json::array();
  for (int i = 0; i < levels; ++i) {
    // Prices as the exchange quotes them: on the tick, read from decimal text.
    bids.push_back({decimal(mid - 0.05 - i * 0.1, 2), qty(rng) / 1000.0});
    asks.push_back({decimal(mid + 0.05 + i * 0.1, 2), qty(rng) / 1000.0});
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

// The path the workers take: the recorder encodes its record once and stores
// the text; the trader copies the record out and takes its two legs' mark
// prices without building a tree.
void BM_WriteTextThenReadLegs(benchmark::State& state) {
  const auto record = snapshot(static_cast<std::size_t>(state.range(0)));
  const auto name = block_name("wt");
  orvane::SharedMemoryManager writer(true, name);
  orvane::SharedMemoryManager reader(false, name);
  std::string text;
  simdjson::ondemand::parser parser;
  double sum = 0;
  for (auto _ : state) {
    text.clear();
    orvane::dump_json(text, record, {",", ":", true});
    writer.write_text(text);
    const auto got = reader.read_text();
    if (!got) state.SkipWithError("no record");
    auto doc = parser.iterate(got->text.data(), got->text.size(), got->text.size() + simdjson::SIMDJSON_PADDING);
    auto marks = doc["marks"];
    sum += double(marks["BTC/USDT:USDT"]["mark_price"]) + double(marks["ETH/USDT:USDT"]["mark_price"]);
  }
  benchmark::DoNotOptimize(sum);
  state.counters["payload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WriteTextThenReadLegs)->Arg(2500)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
