// Pair profiles, settings overrides and the constructor's set-up lines.

#include <gtest/gtest.h>

#include "tests/trader/trader_fixture.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::TraderWorld;
using json = nlohmann::ordered_json;

// Builds a PairsTrader from hand-written symbols and pair settings and checks what the constructor
// leaves behind, without running a tick. The first test follows the values from pair profile
// through settings overrides to the public fields and the printed lines; the next covers the
// starting state and the files in the data folder; the last two cover constructions that must
// throw. Each trader gets its own TraderWorld, declared first so that it outlives the trader, and
// a CaptureSink that has to exist before the constructor prints.
TEST(PairsTraderSetup, ProfileLookupOverridesAndSetUpLines) {
  const json loader_defaults = {{"notional_per_leg", 160.0}, {"z_entry_threshold", 4.0}};
  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    json pairs;
    double hedge;
    double corr_min;
    // Absent and 0.0 mean different things: nullopt goes with the overshoot exit
    // (Exit=OvSht=0.008), while 0.0 is a real target and prints as DynZ=0.0.
    std::optional<double> dynamic_target;
    // In seconds, while the printed line shows hours: 43200 appears as Hold=12h and 86400 as
    // Hold=24h.
    std::int64_t hold;
    bool decay;
    double notional;
    // Without stop_loss_usd in the settings it follows the notional at -15%: 160 gives -24 and 200
    // gives -30. A given value replaces this, so 500 with -10 stays at -10 instead of becoming
    // -75.
    double stop_loss;
    std::vector<std::string> lines;  // the set-up lines before the shared-memory line
  };
  // Settings beat the profile, and the profile beats the defaults. BTC/ETH prints Z=4.0 when the
  // settings leave the threshold out and Z=2.5 when they give 2.5; a pair without a profile falls
  // back to Z=3.5.
  const Case cases[] = {
      {"default pair, loader defaults",
       {"BTC/USDT:USDT", "ETH/USDT:USDT"},
       loader_defaults,
       0.5, 0.5, 0.0, 86400, true, 160.0, -24.0,
       {"[PAIRS] Loaded profile for BTC/USDT:USDT vs ETH/USDT:USDT: Z=4.0, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=0.5, Hold=24h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00"}},
      {"reversed key finds the profile, legs stay",
       {"ETH/USDT:USDT", "BTC/USDT:USDT"},
       loader_defaults,
       0.5, 0.5, 0.0, 86400, true, 160.0, -24.0,
       {"[PAIRS] Loaded profile for ETH/USDT:USDT vs BTC/USDT:USDT: Z=4.0, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=0.5, Hold=24h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00"}},
      {"no profile, empty settings",
       {"BNB/USDT:USDT", "ETH/USDT:USDT"},
       json::object(),
       1.0, 0.0, std::nullopt, 86400, true, 160.0, -24.0,
       {"[PAIRS] WARNING: No profile for BNB/USDT:USDT vs ETH/USDT:USDT. Using defaults.",
        "[PAIRS] Loaded profile for BNB/USDT:USDT vs ETH/USDT:USDT: Z=3.5, Exit=OvSht=0.008, Z-Decay=True, "
        "Hedge=1.0, Hold=24h, CorrMin=0.0",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00"}},
      {"BTC/SOL holds 12 h with decay on by absence",
       {"BTC/USDT:USDT", "SOL/USDT:USDT"},
       json::object(),
       2.0, 0.5, 0.0, 43200, true, 160.0, -24.0,
       {"[PAIRS] Loaded profile for BTC/USDT:USDT vs SOL/USDT:USDT: Z=2.0, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=2.0, Hold=12h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00"}},
      {"SOL/ETH reversed, third symbol ignored",
       {"SOL/USDT:USDT", "ETH/USDT:USDT", "BTC/USDT:USDT"},
       json::object(),
       1.5, 0.5, 0.0, 86400, true, 160.0, -24.0,
       {"[PAIRS] Loaded profile for SOL/USDT:USDT vs ETH/USDT:USDT: Z=3.0, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=1.5, Hold=24h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$-24.00"}},
      {"notional 200 derives the stop loss",
       {"BTC/USDT:USDT", "ETH/USDT:USDT"},
       {{"notional_per_leg", 200.0}, {"z_entry_threshold", 2.5}},
       0.5, 0.5, 0.0, 86400, true, 200.0, -30.0,
       {"[PAIRS] Loaded profile for BTC/USDT:USDT vs ETH/USDT:USDT: Z=2.5, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=0.5, Hold=24h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$200/leg, StopLoss=$-30.00"}},
      {"explicit stop loss wins whatever the notional or sign",
       {"BTC/USDT:USDT", "ETH/USDT:USDT"},
       {{"notional_per_leg", 500.0}, {"stop_loss_usd", -10}, {"hedge_ratio", 0.8}},
       0.8, 0.5, 0.0, 86400, true, 500.0, -10.0,
       {"[PAIRS] Loaded profile for BTC/USDT:USDT vs ETH/USDT:USDT: Z=4.0, Exit=DynZ=0.0, Z-Decay=True, "
        "Hedge=0.8, Hold=24h, CorrMin=0.5",
        "[PAIRS] Sizing: Notional=$500/leg, StopLoss=$-10.00"}},
      {"positive stop loss used unchanged, hedge override without profile",
       {"XRP/USDT:USDT", "ADA/USDT:USDT"},
       {{"stop_loss_usd", 5.0}, {"hedge_ratio", 2.0}, {"z_entry_threshold", 4.0}},
       2.0, 0.0, std::nullopt, 86400, true, 160.0, 5.0,
       {"[PAIRS] WARNING: No profile for XRP/USDT:USDT vs ADA/USDT:USDT. Using defaults.",
        "[PAIRS] Loaded profile for XRP/USDT:USDT vs ADA/USDT:USDT: Z=4.0, Exit=OvSht=0.008, Z-Decay=True, "
        "Hedge=2.0, Hold=24h, CorrMin=0.0",
        "[PAIRS] Sizing: Notional=$160/leg, StopLoss=$5.00"}},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink out;
    PairsTrader trader(make_cfg(c.symbols, c.pairs), world.options());
    // The legs keep the configured order even when the profile was found under the reversed key,
    // because a swap here would turn round which leg is bought and which is sold.
    EXPECT_EQ(trader.sym_a, c.symbols[0]) << c.name;
    EXPECT_EQ(trader.sym_b, c.symbols[1]) << c.name;
    EXPECT_DOUBLE_EQ(trader.BASE_HEDGE_RATIO, c.hedge) << c.name;
    // The working ratio starts equal to the base. They are separate fields because the entry rules
    // later change HEDGE_RATIO and derive it from the base.
    EXPECT_DOUBLE_EQ(trader.HEDGE_RATIO, c.hedge) << c.name;
    EXPECT_DOUBLE_EQ(trader.CORR_MIN, c.corr_min) << c.name;
    EXPECT_EQ(trader.DYNAMIC_Z_TARGET, c.dynamic_target) << c.name;
    EXPECT_EQ(trader.MAX_HOLD_SEC, c.hold) << c.name;
    EXPECT_EQ(trader.Z_DECAY_ENABLED, c.decay) << c.name;
    EXPECT_DOUBLE_EQ(trader.NOTIONAL_PER_LEG, c.notional) << c.name;
    EXPECT_DOUBLE_EQ(trader.STOP_LOSS_USD, c.stop_loss) << c.name;

    auto expected = c.lines;
    // This last line carries the world's time stamp, unlike the set-up lines before it. The
    // vectors are compared whole, so an extra, missing or reordered line fails the row.
    expected.push_back(world.stamp() + "Signals SHM connected");
    EXPECT_EQ(out.lines(), expected) << c.name;
  }
}

// Checks a trader straight after construction in an empty world: the buffers have their room but
// no data, the trader is flat, and of the two files checked under data only the journal exists.
TEST(PairsTraderSetup, InitialStateAndFiles) {
  TraderWorld world;
  CaptureSink out;
  PairsTrader trader(make_cfg(), world.options());
  // This is the room reserved, not the number of samples; the history itself must still be empty,
  // as checked below.
  EXPECT_EQ(trader.ratio_history.capacity(), PairsTrader::HISTORY_LENGTH);
  EXPECT_EQ(trader._ret_a_buf.capacity(), 3600u);
  EXPECT_TRUE(trader.ratio_history.empty());
  EXPECT_FALSE(trader.open_position);
  EXPECT_EQ(trader.position_direction, 0);
  EXPECT_EQ(trader.wallet_advice, "No wallet data yet...");
  EXPECT_EQ(trader.ema_state_file, world.dir.path() / "data" / "ema_state.json");
  // The whole file is compared, so the constructor must write the header with its CRLF ending and
  // no row after it.
  EXPECT_EQ(test::read_text(world.dir / "data/trades_pairs.csv"),
            "timestamp,pair,action,sym_a_price,sym_b_price,z_score,pnl\r\n");
  EXPECT_FALSE(std::filesystem::exists(world.dir / "data/entry_state.json"));
  // With no state file on disk, loading reports false and does not throw; this is the normal case
  // for a first start.
  EXPECT_FALSE(trader._load_entry_state());
  EXPECT_DOUBLE_EQ(trader.btc_ema, 0.0);
  // ASSERT, not EXPECT, ends the test on a null pointer, before the writer is dereferenced below.
  ASSERT_TRUE(trader.shm_mgr);
  ASSERT_TRUE(trader.shm_writer);
  EXPECT_TRUE(trader.shm_writer->attached());
}

// Bad settings must stop the construction with std::invalid_argument whose text names the problem.
// A threshold of exactly 0 is refused like a negative one, with or without a profile for the pair.
TEST(PairsTraderSetup, RefusedConfigurations) {
  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    json pairs;
    std::string error;  // expected text, or a part of it
  };
  const Case cases[] = {
      {"one symbol", {"BTC/USDT:USDT"}, json::object(),
       "PairsTrader requires at least two symbols in the configuration."},
      {"no symbols", {}, json::object(), "PairsTrader requires at least two symbols in the configuration."},
      {"notional not a number", {"BTC/USDT:USDT", "ETH/USDT:USDT"}, {{"notional_per_leg", "lots"}},
       "notional_per_leg"},
      {"stop loss not a number", {"BTC/USDT:USDT", "ETH/USDT:USDT"}, {{"stop_loss_usd", nullptr}}, "stop_loss_usd"},
      // It would enter at every flat tick, paying fees in a loop.
      {"entry threshold 0", {"BTC/USDT:USDT", "ETH/USDT:USDT"}, {{"z_entry_threshold", 0.0}},
       "z_entry_threshold 0.0 is not above 0"},
      {"entry threshold below 0", {"BTC/USDT:USDT", "ETH/USDT:USDT"}, {{"z_entry_threshold", -1.0}},
       "z_entry_threshold -1.0 is not above 0"},
      {"entry threshold below 0 on a pair without a profile", {"SOL/USDT:USDT", "BNB/USDT:USDT"},
       {{"z_entry_threshold", -2.5}}, "z_entry_threshold -2.5 is not above 0"},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink out;
    // A try block is used because the message matters as well as the type. An exception of another
    // type, such as the JSON library's own type error, is not caught here and fails the test.
    try {
      PairsTrader trader(make_cfg(c.symbols, c.pairs), world.options());
      ADD_FAILURE() << c.name << ": constructed";
    } catch (const std::invalid_argument& e) {
      // Searching for a part lets the rows with wrong value types ask only for the key's name,
      // while the threshold rows also fix the number as it is printed.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(PairsTraderSetup, JournalFolderThatCannotBeMadeEndsTheStart) {
  TraderWorld world;
  // Must come before the constructor: a plain file called data takes the place of the folder, so
  // the folder cannot be created.
  test::write_text(world.dir / "data", "a file where the folder belongs");
  CaptureSink out;
  // The file system error has to reach the caller unchanged; a trader that started without its
  // journal would fail this test.
  EXPECT_THROW(PairsTrader(test::make_cfg(), world.options()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace orvane
