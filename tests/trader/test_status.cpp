// The trader status record, its export to the signals block, the heartbeat
// line.

#include <cmath>

#include <gtest/gtest.h>

#include "infrastructure/text_format.hpp"
#include "tests/trader/trader_fixture.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::TraderWorld;
using json = nlohmann::ordered_json;

// Checks how the trader turns its own fields, two leg prices and a time into a status, by setting
// those fields directly instead of trading. Each test builds a StatusWorld, shapes its history and
// entry fields, and calls _build_status or _export_status. The result carries the JSON record and
// the z-score text, and that same result is passed on to _heartbeat_line, so the printed line and
// the record come from one computation. History and entry fields must be set before the status is
// built.
constexpr double T0 = test::kWallStart;

struct StatusWorld {
  TraderWorld world;
  CaptureSink setup_out;
  PairsTrader trader{make_cfg(), world.options()};

  // The sine keeps the samples within 0.01 of 3.0 and repeatable, with a deviation above zero.
  // With `equal` the deviation is exactly zero, the case where no z-score can be divided out.
  void samples(std::size_t n, bool equal = false) {
    for (std::size_t i = 0; i < n; ++i)
      trader.ratio_history.push_back(equal ? 3.0 : 3.0 + 0.01 * std::sin(0.7 * static_cast<double>(i)));
  }
  // Sets the fields of a long spread without sending an order. The entry lies 9000 s before T0,
  // which the heartbeat shows as 2.5h. Tests that need a short spread must change
  // position_direction after this call.
  void open_spread(double entry_std) {
    trader.open_position = true;
    trader.position_direction = 1;
    trader.entry_ts = T0 - 9000.0;
    trader.entry_mark_a = 100000.0;
    trader.entry_mark_b = 4000.0;
    trader.entry_mean_ratio = 3.2;
    trader.entry_std_ratio = entry_std;
  }
};

TEST(TraderStatus, TwentyTwoKeysInOrder) {
  StatusWorld w;
  const auto s = w.trader._build_status(101000.0, 3960.0, T0);
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so the comparison below fails on a moved key as well
  // as on a missing or extra one.
  for (const auto& [k, v] : s.record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "status", "sym_a", "sym_b", "mark_a", "mark_b", "z_score",
                                            "anchored_z", "estimated_pnl", "mean_ratio", "std_ratio", "current_ratio",
                                            "ratio_history", "open_position", "position_direction", "entry_ts",
                                            "entry_mean_ratio", "entry_std_ratio", "z_threshold", "wallet_advice",
                                            "notional_per_leg", "stop_loss_usd"}));
  const auto& r = s.record;
  // The value checks further down read through get<double>(), which also converts integers, so
  // only these type checks notice a number stored as the wrong kind.
  EXPECT_TRUE(r["ts"].is_number_float());
  EXPECT_TRUE(r["z_threshold"].is_number_float());
  EXPECT_TRUE(r["position_direction"].is_number_integer());
  EXPECT_TRUE(r["open_position"].is_boolean());
  EXPECT_EQ(r["status"], "SCANNING");
  EXPECT_EQ(r["sym_a"], "BTC/USDT:USDT");
  EXPECT_EQ(r["wallet_advice"], "No wallet data yet...");
  EXPECT_DOUBLE_EQ(r["notional_per_leg"].get<double>(), 160.0);
  EXPECT_DOUBLE_EQ(r["stop_loss_usd"].get<double>(), -24.0);
  EXPECT_DOUBLE_EQ(r["z_threshold"].get<double>(), 4.0);
}

TEST(TraderStatus, ValuesAndWhenTheyAreComputed) {
  struct Case {
    const char* name;
    std::size_t samples;
    bool equal_samples;
    double mark_a, mark_b;
    std::optional<double> entry_std;  // an open spread with this entry deviation
    // In the record 0.0 stands for "not computed", so these three flags are compared with whether
    // the field differs from zero.
    bool has_z;
    bool has_mean;
    bool has_anchored;
  };
  // The first two rows pin the boundary: 50 samples give no z-score, 51 do. A leg price of 0 or a
  // ratio of 0 also suppresses the anchored z-score of an open spread. A flat entry deviation
  // suppresses only the anchored z-score and the PnL, since the live z-score rests on the history.
  const Case cases[] = {
      {"50 samples: no z yet", 50, false, 101000.0, 3960.0, std::nullopt, false, false, false},
      {"51 samples: z", 51, false, 101000.0, 3960.0, std::nullopt, true, true, false},
      {"leg price 0: nothing computed", 80, false, 101000.0, 0.0, 0.002, false, false, false},
      {"equal prices: ratio 0 counts as none", 80, false, 4000.0, 4000.0, 0.002, false, false, false},
      {"equal samples: mean and deviation, no z", 80, true, 101000.0, 3960.0, std::nullopt, false, true, false},
      {"open spread: anchored z and PnL", 80, false, 101000.0, 3960.0, 0.002, true, true, true},
      {"open with flat entry deviation", 80, false, 101000.0, 3960.0, 1e-08, true, true, false},
  };
  for (const auto& c : cases) {
    StatusWorld w;
    w.samples(c.samples, c.equal_samples);
    if (c.entry_std) w.open_spread(*c.entry_std);
    const auto s = w.trader._build_status(c.mark_a, c.mark_b, T0);
    const auto& r = s.record;
    // The guard avoids log(0), which is minus infinity; the record is expected to hold 0.0 there.
    const double ratio = c.mark_b > 0 ? std::log(c.mark_a) - std::log(c.mark_b) : 0.0;
    EXPECT_DOUBLE_EQ(r["current_ratio"].get<double>(), ratio) << c.name;
    EXPECT_EQ(r["z_score"].get<double>() != 0.0, c.has_z) << c.name;
    EXPECT_EQ(s.z_text != "N/A", c.has_z) << c.name;
    EXPECT_EQ(r["mean_ratio"].get<double>() != 0.0, c.has_mean) << c.name;
    if (c.equal_samples) {
      EXPECT_EQ(r["std_ratio"].get<double>(), 0.0) << c.name;
    }
    EXPECT_EQ(r["anchored_z"].get<double>() != 0.0, c.has_anchored) << c.name;
    EXPECT_EQ(r["estimated_pnl"].get<double>() != 0.0, c.has_anchored) << c.name;
    EXPECT_EQ(r["status"], c.entry_std ? "IN SPREAD" : "SCANNING") << c.name;
    if (c.has_z) {
      // Recomputed from the record's own mean and deviation, so this checks that the three fields
      // agree, not how the mean and deviation were obtained.
      const double z = (ratio - r["mean_ratio"].get<double>()) / r["std_ratio"].get<double>();
      EXPECT_NEAR(r["z_score"].get<double>(), z, 1e-9) << c.name;
      EXPECT_EQ(s.z_text, (z >= 0 ? "+" : "") + fixed(z, 2)) << c.name;
    }
    if (c.has_anchored) {
      // The ratio is ln(101000) - ln(3960) = 3.2389, so with a deviation of 0.002 the anchored
      // z-score is 0.0389 / 0.002 = 19.44.
      EXPECT_NEAR(r["anchored_z"].get<double>(), (ratio - 3.2) / *c.entry_std, 1e-9) << c.name;
      // Leg A rose 1 % and leg B fell 1 %, both in favour of a long spread. The reversed spread in
      // the heartbeat test shows -4.99, so the price gain is about 4.80 and the costs about 0.19
      // either way.
      EXPECT_NEAR(r["estimated_pnl"].get<double>(), 4.608, 1e-9) << c.name;
    }
  }
}

TEST(TraderStatus, EntryValuesOnlyWhileOpenAndTheLastHundredSamples) {
  StatusWorld w;
  w.samples(288);
  w.trader.entry_ts = 5.0;  // left from an aborted entry: means nothing while flat
  w.trader.entry_mean_ratio = 3.1;
  w.trader.entry_std_ratio = 0.01;
  auto r = w.trader._build_status(101000.0, 3960.0, T0).record;
  EXPECT_EQ(r["entry_ts"].get<double>(), 0.0);
  EXPECT_EQ(r["entry_mean_ratio"].get<double>(), 0.0);
  EXPECT_EQ(r["entry_std_ratio"].get<double>(), 0.0);
  // Must stop the test on a mismatch, because front() and back() on an empty array are undefined.
  // Of 288 samples the last 100 are indices 188 to 287.
  ASSERT_EQ(r["ratio_history"].size(), 100u);
  EXPECT_EQ(r["ratio_history"].front().get<double>(), w.trader.ratio_history[188]);
  EXPECT_EQ(r["ratio_history"].back().get<double>(), w.trader.ratio_history[287]);

  w.open_spread(0.002);
  w.trader.position_direction = -1;
  r = w.trader._build_status(101000.0, 3960.0, T0).record;
  EXPECT_EQ(r["entry_ts"].get<double>(), T0 - 9000.0);
  EXPECT_EQ(r["entry_std_ratio"].get<double>(), 0.002);
  EXPECT_EQ(r["position_direction"].get<int>(), -1);
  EXPECT_TRUE(r["open_position"].get<bool>());
}

TEST(TraderStatus, ExportWritesTheSignalsBlock) {
  StatusWorld w;
  // Enough samples for a z-score, so the round trip carries computed fractions and not just zeros.
  w.samples(60);
  w.trader.wallet_advice = "?? Wallet: $10.00 | Configured size ($160.00) EXCEEDS safe recommendation!";
  const auto s = w.trader._export_status(101000.0, 3960.0, T0 + 5.0);
  EXPECT_DOUBLE_EQ(w.trader._last_signal_export, T0 + 5.0);

  // A second manager opened under the same block name reads what was really written, not the
  // trader's own copy.
  SharedMemoryManager reader(false, w.world.signals.name, 1 << 16, w.world.clock);
  auto record = reader.read();
  ASSERT_TRUE(record);
  // This key is not part of the exported record. It has to go before the comparison, which for
  // ordered_json also covers the order of the keys.
  record->erase("shm_latency");
  EXPECT_EQ(*record, s.record);
  EXPECT_EQ((*record)["wallet_advice"].get<std::string>().rfind("??", 0), 0u);
}

TEST(TraderStatus, HeartbeatLine) {
  struct Case {
    const char* name;
    std::optional<double> entry_std;  // an open spread with this entry deviation
    double mark_b;
    std::size_t samples;
    std::string expected;  // without the stamp
  };
  // Ten samples leave the live z-score at N/A in every row, while the anchored one needs only the
  // entry values and prices. Without a price, an open spread falls back to the short form ending
  // in Z-Score, with no PnL or hold time.
  const Case cases[] = {
      {"scanning", std::nullopt, 3960.0, 10,
       "[\u2665 SCANNING] BTC/USDT:USDT=$101000.00 | ETH/USDT:USDT=$3960.00 | Z-Score=N/A"},
      {"in spread", 0.002, 3960.0, 10,
       "[\u2665 IN SPREAD] BTC/USDT:USDT=$101000.00 | ETH/USDT:USDT=$3960.00 | Z=N/A | AnchoredZ=" +
           std::string("+") + fixed((std::log(101000.0) - std::log(3960.0) - 3.2) / 0.002, 2) +
           " | PnL=$+4.61 | Hold=2.5h"},
      {"in spread, flat entry deviation", 0.0, 3960.0, 10,
       "[\u2665 IN SPREAD] BTC/USDT:USDT=$101000.00 | ETH/USDT:USDT=$3960.00 | Z=N/A | AnchoredZ=N/A | PnL=$+0.00 | "
       "Hold=2.5h"},
      {"in spread without a price", 0.002, 0.0, 10,
       "[\u2665 IN SPREAD] BTC/USDT:USDT=$101000.00 | ETH/USDT:USDT=$0.00 | Z-Score=N/A"},
  };
  for (const auto& c : cases) {
    StatusWorld w;
    w.samples(c.samples);
    if (c.entry_std) w.open_spread(*c.entry_std);
    const double now = T0;
    const auto s = w.trader._build_status(101000.0, c.mark_b, now);
    EXPECT_EQ(w.trader._heartbeat_line(s, 101000.0, c.mark_b, now), w.world.stamp() + c.expected) << c.name;
  }

  StatusWorld w;
  // More than 50 samples this time, so the line must repeat the status's z_text instead of N/A.
  w.samples(60);
  w.open_spread(0.002);
  w.trader.position_direction = -1;
  const auto s = w.trader._build_status(101000.0, 3960.0, T0);
  const std::string line = w.trader._heartbeat_line(s, 101000.0, 3960.0, T0);
  EXPECT_NE(line.find(" | Z=" + s.z_text + " | "), std::string::npos) << line;
  EXPECT_NE(line.find(" | PnL=$-4.99 | "), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane
