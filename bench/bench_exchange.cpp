// The exchange client's own costs: building and signing an order request,
// reading the exchange information, and whole signed round trips against
// the fake exchange on loopback.

#include <benchmark/benchmark.h>

#include "exchange/blocking_client.hpp"
#include "exchange/markets.hpp"
#include "exchange/records.hpp"
#include "exchange/signing.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"

namespace {

using namespace orvane;

exchange::Market eth_market() {
  exchange::Market m;
  m.symbol = "ETH/USDT:USDT";
  m.id = "ETHUSDT";
  m.step_size = "0.001";
  m.tick_size = "0.01";
  return m;
}

// What the client does for every limit order before it reaches the socket:
// rounding, the parameter text, the signature.
void BM_SignOrderRequest(benchmark::State& state) {
  const exchange::Market m = eth_market();
  const exchange::HmacSha256 signer("2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9");
  std::int64_t ts = 1750000000000;
  for (auto _ : state) {
    exchange::Params p;
    p.add("symbol", m.id)
        .add("side", "BUY")
        .add("type", "LIMIT")
        .add("quantity", exchange::amount_to_precision(m, 0.0533))
        .add("price", exchange::price_to_precision(m, 3012.625))
        .add("timeInForce", "GTC")
        .add("reduceOnly", "false")
        .add("newClientOrderId", "x-BROKER1abcdefghijklmnopqrstu")
        .add("newOrderRespType", "RESULT")
        .add("recvWindow", 20000)
        .add("timestamp", ts++);
    std::string text = p.encode();
    const std::string sig = signer.hex(text);
    text += "&signature=" + sig;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SignOrderRequest);

// load_markets on an answer the size of the real one (about 500 contracts).
void BM_ParseExchangeInfo(benchmark::State& state) {
  exchange::Json info = exchange::Json::object();
  exchange::Json symbols = exchange::Json::array();
  for (int i = 0; i < 500; ++i) {
    std::string base = "C";
    base += std::to_string(i);
    symbols.push_back(exchange::Json{
        {"symbol", base + "USDT"},
        {"contractType", "PERPETUAL"},
        {"status", "TRADING"},
        {"baseAsset", base},
        {"quoteAsset", "USDT"},
        {"marginAsset", "USDT"},
        {"filters",
         exchange::Json::array({exchange::Json{{"filterType", "PRICE_FILTER"}, {"tickSize", "0.01"}, {"minPrice", "0.1"}, {"maxPrice", "100000"}},
                                exchange::Json{{"filterType", "LOT_SIZE"}, {"stepSize", "0.001"}, {"minQty", "0.001"}, {"maxQty", "1000"}},
                                exchange::Json{{"filterType", "MARKET_LOT_SIZE"}, {"stepSize", "0.001"}, {"minQty", "0.001"}, {"maxQty", "100"}},
                                exchange::Json{{"filterType", "MIN_NOTIONAL"}, {"notional", "5"}}})}});
  }
  info["symbols"] = symbols;
  const std::string text = info.dump();
  for (auto _ : state) {
    const auto markets = exchange::Markets::parse(*exchange::read_answer(text).json);
    benchmark::DoNotOptimize(markets.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseExchangeInfo)->Unit(benchmark::kMillisecond);

// An answer that is one map of n keys, read as the client reads every
// answer: the work grows with n, not with its square.
void BM_ReadAnswerWideMap(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (auto _ : state) {
    const auto answer = exchange::read_answer(text);
    benchmark::DoNotOptimize(answer.json->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAnswerWideMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

struct Loopback {
  Loopback() {
    fake::FakeConfig config;
    config.usdt_balance = 1e9;
    exchange_.emplace(config);
    exchange_->start();
    exchange::ClientOptions o;
    o.api_key = config.api_key;
    o.secret = config.api_secret;
    o.base_url = exchange_->base_url();
    o.enable_rate_limit = false;
    client_.emplace(o);
    client_->load_markets();
  }
  std::optional<fake::FakeExchange> exchange_;
  std::optional<exchange::BlockingClient> client_;
};

// A signed market order, sent, carried out and answered: the whole road on
// one kept-alive connection.
void BM_SignedOrderRoundTrip(benchmark::State& state) {
  Loopback lb;
  bool buy = true;
  for (auto _ : state) {
    const auto order = lb.client_->create_order("ETH/USDT:USDT", "market", buy ? "buy" : "sell", 0.01);
    benchmark::DoNotOptimize(order);
    buy = !buy;
  }
}
BENCHMARK(BM_SignedOrderRoundTrip)->Unit(benchmark::kMicrosecond);

// The same road without signing or order logic, for comparison.
void BM_PingRoundTrip(benchmark::State& state) {
  Loopback lb;
  for (auto _ : state) lb.client_->ping();
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
