// The two workers together: the recorder and the trader as real processes,
// in a copy of the output folder, against the standalone fake exchange and
// fake streams. The market moves the ratio past the entry threshold and
// back; the trader opens a short spread and closes it again.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/decimal.hpp"
#include "platform/shared_memory.hpp"
#include "tests/system/system_harness.hpp"

namespace orvane::systest {
namespace {

using exchange::Decimal;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

bool multiple_of(const std::string& text, const char* step) {
  const auto value = Decimal::parse(text);
  return value && value->multiple_of(*Decimal::parse(step));
}

// The orders the fake exchange accepted, oldest first.
std::vector<std::map<std::string, std::string>> accepted_orders(const Json& log) {
  std::vector<std::map<std::string, std::string>> out;
  for (const Json& r : log)
    if (r["method"] == "POST" && r["path"] == "/fapi/v1/order" && r["status"] == 200) out.push_back(params_of(r));
  return out;
}

TEST_F(SystemTest, TheWorkersOpenAndCloseASpreadTogether) {
  run.start_fakes();
  Process& recorder = run.start_recorder();
  Process& trader = run.start_trader();
  ASSERT_TRUE(run.wait_scanning());

  // The recorder publishes the snapshot record the trader reads.
  const auto record = run.market_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(keys(*record), (std::vector<std::string>{"ts", "marks", "books", "funding", "shm_latency"}));
  EXPECT_EQ((*record)["marks"].size(), 4u);
  EXPECT_EQ(keys((*record)["books"]), (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));
  EXPECT_EQ((*record)["books"]["BTC/USDT:USDT"]["bids"].size(), 20u);

  // The trader took its ratio history from the generated files: 60 samples
  // around ln(20) with a deviation of 0.001, and the live ratio sits near
  // their mean.
  const auto scanning = run.status_record();
  ASSERT_TRUE(scanning.has_value());
  EXPECT_EQ((*scanning)["ratio_history"].size(), 60u);
  EXPECT_NEAR((*scanning)["mean_ratio"].get<double>(), std::log(20.0), 1e-6);
  EXPECT_NEAR((*scanning)["std_ratio"].get<double>(), 0.001, 1e-6);
  EXPECT_LT(std::fabs((*scanning)["z_score"].get<double>()), SystemRun::kZEntry);
  EXPECT_EQ((*scanning)["z_threshold"].get<double>(), SystemRun::kZEntry);

  ASSERT_TRUE(run.enter_short_spread());

  // The entry: a limit order on each leg at its mark, GTC, not reduce-only,
  // the quantity truncated to the step and the price to the tick. At hedge
  // ratio 0.5 leg A carries the notional per leg and leg B twice that.
  const auto entry_orders = accepted_orders(run.requests());
  ASSERT_EQ(entry_orders.size(), 2u);
  struct Case {
    const char* symbol;
    const char* side;
    const char* tick;
    const char* step;
    double mark;
    double notional;
  };
  const Case cases[] = {
      {"BTCUSDT", "SELL", "0.1", "0.001", run.market().btc, SystemRun::kNotional},
      {"ETHUSDT", "BUY", "0.01", "0.001", run.market().eth, 2 * SystemRun::kNotional},
  };
  for (const Case& c : cases) {
    const auto it = std::find_if(entry_orders.begin(), entry_orders.end(),
                                 [&](const auto& o) { return o.at("symbol") == c.symbol; });
    ASSERT_NE(it, entry_orders.end()) << c.symbol;
    auto o = *it;
    EXPECT_EQ(o["side"], c.side) << c.symbol;
    EXPECT_EQ(o["type"], "LIMIT") << c.symbol;
    EXPECT_EQ(o["timeInForce"], "GTC") << c.symbol;
    EXPECT_EQ(o["reduceOnly"], "false") << c.symbol;
    EXPECT_TRUE(multiple_of(o["quantity"], c.step)) << c.symbol << " quantity " << o["quantity"];
    EXPECT_TRUE(multiple_of(o["price"], c.tick)) << c.symbol << " price " << o["price"];
    const double price = std::stod(o["price"]);
    const double qty = std::stod(o["quantity"]);
    EXPECT_NEAR(price, c.mark, c.mark * 0.001) << c.symbol;
    const double step = std::stod(c.step);
    EXPECT_LE(qty * price, c.notional * 1.001) << c.symbol;
    EXPECT_GT((qty + step) * price, c.notional * 0.999) << c.symbol << ": more than one step short";
  }

  auto rows = run.journal();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"timestamp", "pair", "action", "sym_a_price", "sym_b_price", "z_score",
                                               "pnl"}));
  EXPECT_EQ(rows[1][1], "BTC/USDT:USDT / ETH/USDT:USDT");
  EXPECT_EQ(rows[1][2], "ENTRY_SHORT_SPREAD");
  EXPECT_GT(std::stod(rows[1][5]), SystemRun::kZEntry);

  ASSERT_TRUE(run.entry_state_exists());
  const Json entry_state = Json::parse(read_text(run.app() / "data" / "entry_state.json"));
  EXPECT_EQ(entry_state["position_direction"], -1);
  EXPECT_NEAR(entry_state["entry_mean_ratio"].get<double>(), std::log(20.0), 1e-6);

  const auto in_spread = run.status_record();
  ASSERT_TRUE(in_spread.has_value());
  EXPECT_EQ((*in_spread)["position_direction"], -1);
  EXPECT_EQ((*in_spread)["open_position"], true);
  EXPECT_LT(run.position("BTCUSDT"), 0.0);
  EXPECT_GT(run.position("ETHUSDT"), 0.0);

  ASSERT_TRUE(run.exit_spread());

  // The exit: reduce-only orders on both legs for what each leg held.
  const auto all_orders = accepted_orders(run.requests());
  std::vector<std::map<std::string, std::string>> closes;
  for (const auto& o : all_orders)
    if (o.at("reduceOnly") == "true") closes.push_back(o);
  ASSERT_GE(closes.size(), 2u);
  for (const auto& [symbol, side] : {std::pair{"BTCUSDT", "BUY"}, {"ETHUSDT", "SELL"}}) {
    const auto it =
        std::find_if(closes.begin(), closes.end(), [&](const auto& o) { return o.at("symbol") == symbol; });
    ASSERT_NE(it, closes.end()) << symbol;
    EXPECT_EQ(it->at("side"), side) << symbol;
    const auto entry = std::find_if(entry_orders.begin(), entry_orders.end(),
                                    [&](const auto& o) { return o.at("symbol") == symbol; });
    EXPECT_EQ(it->at("quantity"), entry->at("quantity")) << symbol;
  }
  EXPECT_EQ(run.position("BTCUSDT"), 0.0);
  EXPECT_EQ(run.position("ETHUSDT"), 0.0);

  rows = run.journal();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][2].rfind("DYNAMIC_Z_REVERSION (anchored_z=", 0), 0u) << rows[2][2];
  EXPECT_FALSE(run.entry_state_exists());
  EXPECT_EQ(run.status_record().value()["position_direction"], 0);

  const std::string out = trader.output();
  EXPECT_NE(out.find("[PAIRS ENTRY] Short Spread"), std::string::npos);
  EXPECT_NE(out.find("[PAIRS EXIT] DYNAMIC_Z_REVERSION"), std::string::npos);
  EXPECT_EQ(out.find("Loop error"), std::string::npos) << out;
  EXPECT_TRUE(recorder.running());
  EXPECT_TRUE(trader.running());
}

}  // namespace
}  // namespace orvane::systest
