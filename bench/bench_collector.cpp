// The market-data collector's hot paths: one depth20 message decoded and
// applied, one frame built, a sustained recorded-shape stream of 4 symbols,
// a frame written as JSON text, and messages received over loopback.
//
// Targets: at least 200,000 depth20 messages a second on one core; a frame
// build under 20 us.

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "infrastructure/output.hpp"
#include "market_data/velmora_data_collector.hpp"
#include "tests/fake_exchange/streams/stream_messages.hpp"
#include "tests/fake_exchange/streams/stream_server.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

// Time moved by hand; nothing sleeps.
class ManualClock final : public Clock {
 public:
  double wall() const override { return 1750000000.0 + std::chrono::duration<double>(now_.time_since_epoch()).count(); }
  time_point steady() const override { return now_; }
  net::awaitable<void> sleep(duration) override { co_return; }
  void advance(duration d) { now_ += d; }

 private:
  time_point now_{std::chrono::hours(1)};
};

const std::vector<std::string> kSymbols = {"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT"};
const std::vector<std::string> kExchangeSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT"};

// The recorder's collector: BTC and ETH traded, all four followed.
struct Bench {
  Bench() : collector(ioc.get_executor(), clock, endpoints(), settings()) { set_out(null); }
  ~Bench() { set_out(console_out()); }
  static exchange::Endpoints endpoints() {
    auto e = exchange::Endpoints::defaults();
    e.fstream_url = "ws://127.0.0.1:9";
    return e;
  }
  static CollectorSettings settings() {
    CollectorSettings s;
    s.symbols = {kSymbols[0], kSymbols[1]};
    s.context_symbols = kSymbols;
    return s;
  }
  void reset_ids() {
    for (auto& [sym, u] : collector.last_u) u = 0;
  }

  test::NullSink null;
  ManualClock clock;
  net::io_context ioc;
  VelmoraDataCollector collector;
};

void BM_Depth20DecodeAndApply(benchmark::State& state) {
  Bench b;
  fake::MarketScript script(kExchangeSymbols);
  std::vector<std::string> messages;
  for (int i = 0; i < 4096; ++i) messages.push_back(script.depth_message(static_cast<std::size_t>(i) % 4));
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (i == messages.size()) {
      i = 0;
      b.reset_ids();  // the ids start again: keep every message applied
    }
    bytes += messages[i].size();
    b.collector._on_message(messages[i++]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  benchmark::DoNotOptimize(b.collector.books.begin()->second.mid());
}
BENCHMARK(BM_Depth20DecodeAndApply);

// The book alone: 20 levels a side as texts, applied.
void BM_Depth20ApplyOnly(benchmark::State& state) {
  fake::MarketScript script({"BTCUSDT"});
  const auto depth = script.next_depth(0);
  std::vector<RawLevel> bids, asks;
  for (const auto& [p, q] : depth.bids) bids.push_back({std::string_view(p), std::string_view(q)});
  for (const auto& [p, q] : depth.asks) asks.push_back({std::string_view(p), std::string_view(q)});
  OrderBook book;
  for (auto _ : state) {
    book.apply_snapshot(bids, asks);
    benchmark::DoNotOptimize(book.mid());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Depth20ApplyOnly);

void fill_market(Bench& b) {
  fake::MarketScript script(kExchangeSymbols);
  for (std::size_t s = 0; s < 4; ++s) {
    b.collector._on_message(script.depth_message(s));
    b.collector._on_message(script.mark_message(s));
  }
}

void BM_BuildFrame(benchmark::State& state) {
  Bench b;
  fill_market(b);
  const TradeRecord trade{60000.0, 0.01, true, 1750000000.0};
  double ts = 1750000000.0;
  for (auto _ : state) {
    // A 100-ms frame of a busy market carries a few trades per symbol.
    for (const auto& sym : kSymbols) b.collector.trades[sym].assign(3, trade);
    FramePtr frame = b.collector._build_frame(ts += 0.1);
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildFrame);

// The stream as recorded for 4 symbols: per symbol 10 depth20 events and
// about 20 aggregate trades a second, one mark price a second; a frame
// attempt every 100 ms of stream time.
void BM_SustainedStream4Symbols(benchmark::State& state) {
  Bench b;
  fake::MarketScript script(kExchangeSymbols);
  std::vector<std::string> second;  // one second of messages, in stream order
  for (int tick = 0; tick < 10; ++tick) {
    for (std::size_t s = 0; s < 4; ++s) {
      second.push_back(script.depth_message(s));
      second.push_back(script.trade_message(s));
      second.push_back(script.trade_message(s));
    }
    if (tick == 5)
      for (std::size_t s = 0; s < 4; ++s) second.push_back(script.mark_message(s));
    script.advance_ms(100);
  }
  const auto step = std::chrono::duration_cast<Clock::duration>(1s) / static_cast<int>(second.size());
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == second.size()) {
      i = 0;
      b.reset_ids();
    }
    b.clock.advance(step);
    b.collector._on_message(second[i++]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["frames"] = static_cast<double>(b.collector.frames.size());
}
BENCHMARK(BM_SustainedStream4Symbols);

// What the recorder writes once a second: the newest frame as JSON text.
void BM_FrameToJsonText(benchmark::State& state) {
  Bench b;
  fill_market(b);
  for (const auto& sym : kSymbols) b.collector.trades[sym].assign(3, TradeRecord{60000.0, 0.01, true, 1750000000.0});
  const FramePtr frame = b.collector._build_frame(1750000000.1);
  std::string text;
  for (auto _ : state) {
    text.clear();
    append_json(text, *frame);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FrameToJsonText);

// Depth20 messages through loopback: the fake exchange sends a burst, the
// websocket client receives and the collector handles every one.
void BM_LoopbackReceiveAndHandle(benchmark::State& state) {
  net::io_context ioc;
  fake::StreamServer server(ioc, system_clock());
  auto endpoints = exchange::Endpoints::defaults();
  endpoints.fstream_url = server.root_url();
  test::NullSink null;
  set_out(null);
  VelmoraDataCollector collector(ioc.get_executor(), system_clock(), endpoints, Bench::settings());
  fake::MarketScript script(kExchangeSymbols);
  constexpr int kBurst = 1000;
  std::vector<std::string> events;
  for (int i = 0; i < kBurst; ++i) {
    const auto s = static_cast<std::size_t>(i % 4);
    events.push_back(fake::depth_event(kExchangeSymbols[s], script.next_depth(s)));
  }
  std::size_t received = 0;
  bool ended = false;
  net::cancellation_signal cancel;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    exchange::WebSocket ws(co_await net::this_coro::executor, system_clock(), nullptr);
    co_await ws.connect(collector._stream_url(StreamRoute::Public));
    for (;;) {
      collector._on_message(co_await ws.receive(10s));
      ++received;
    }
  }, net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  while (server.open_connections(fake::Route::Public) == 0) ioc.run_one();
  for (auto _ : state) {
    for (auto& [sym, u] : collector.last_u) u = 0;
    const std::size_t target = received + kBurst;
    for (int i = 0; i < kBurst; ++i)
      server.push(fake::depth_stream(script.stream_symbol(static_cast<std::size_t>(i % 4))), events[static_cast<std::size_t>(i)]);
    while (received < target) ioc.run_one();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst);
  cancel.emit(net::cancellation_type::terminal);
  server.stop();
  while (!ended) ioc.run_one();
  set_out(console_out());
}
BENCHMARK(BM_LoopbackReceiveAndHandle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
