// The recorder's once-a-second texts: the history line of a frame (text
// alone, and written to its hourly file) and the market snapshot record.
// The frame is the recorder's own: 4 followed symbols (BTC and ETH traded),
// 20 levels a side, marks, and the trades of one second at ~50 a second.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "infrastructure/output.hpp"
#include "market_data/history_recorder.hpp"
#include "market_data/redede.hpp"
#include "tests/fake_exchange/streams/stream_messages.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace orvane;

const std::vector<std::string> kSymbols = {"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT"};
const std::vector<std::string> kExchangeSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT"};

// A collector fed one second of the fake market, and its frame.
struct Market {
  Market() {
    set_out(null);
    auto endpoints = exchange::Endpoints::defaults();
    endpoints.fstream_url = "ws://127.0.0.1:9";
    CollectorSettings s;
    s.symbols = {kSymbols[0], kSymbols[1]};
    s.context_symbols = kSymbols;
    collector = std::make_unique<VelmoraDataCollector>(ioc.get_executor(), clock, endpoints, s);
    fake::MarketScript script(kExchangeSymbols);
    for (std::size_t i = 0; i < 4; ++i) {
      collector->_on_message(script.depth_message(i));
      collector->_on_message(script.mark_message(i));
    }
    for (int t = 0; t < 50; ++t) collector->_on_message(script.trade_message(static_cast<std::size_t>(t) % 4));
    frame = collector->_build_frame(1750000000.123);
  }
  ~Market() { set_out(console_out()); }

  test::NullSink null;
  VirtualClock clock{1750000000.0};
  boost::asio::io_context ioc;
  std::unique_ptr<VelmoraDataCollector> collector;
  FramePtr frame;
};

void BM_HistoryLine(benchmark::State& state) {
  Market m;
  std::string line;
  for (auto _ : state) {
    line.clear();
    append_history_line(line, *m.frame);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_HistoryLine);

// The whole history write: the line and one write to the open hourly file.
void BM_HistoryWrite(benchmark::State& state) {
  Market m;
  test::TempDir dir;
  Recorder recorder(dir.path(), true);
  for (auto _ : state) recorder.write(*m.frame);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryWrite);

void BM_SnapshotRecord(benchmark::State& state) {
  Market m;
  std::string text;
  for (auto _ : state) {
    text.clear();
    redede::append_market_snapshot(text, *m.frame, m.collector->marks, m.collector->all_symbols, {kSymbols[0], kSymbols[1]});
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["record_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SnapshotRecord);

}  // namespace

BENCHMARK_MAIN();
