// The trade journal, the entry-state file and the average state file.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/async_run.hpp"
#include "tests/trader/trader_fixture.hpp"
#include "trader/json_values.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::RecordingTrader;
using test::read_text;
using test::TraderWorld;
using test::unstamped;
using test::write_text;

// Every test that reads the whole journal compares raw bytes, so the carriage return belongs to
// the expected text here just as it does in the rows.
constexpr char kHeader[] = "timestamp,pair,action,sym_a_price,sym_b_price,z_score,pnl\r\n";

// One trader writes all four rows into one journal, and the whole file is compared after each. A
// row that disturbed the ones before it, or brought a second header, would therefore fail as well
// as a badly formatted one.
TEST(TradeJournal, RowsAreQuotedFixedPointCsvWithCrLf) {
  struct Case {
    const char* name;
    std::string action;
    double price_a, price_b, z, pnl;
    std::string expected;  // the row after its time stamp
  };
  // Prices and the z-score carry four decimals and the pnl six, so -4.23456 is written as -4.2346
  // and -24.004 as -24.004000. A comma or a double quote in the action puts the field in quotes;
  // spaces, slashes, brackets and a dollar sign do not.
  const Case cases[] = {
      {"entry with default pnl", "ENTRY_LONG_SPREAD", 65000.5, 3500.25, -4.23456, 0.0,
       ",BTC/USDT:USDT / ETH/USDT:USDT,ENTRY_LONG_SPREAD,65000.5000,3500.2500,-4.2346,0.000000\r\n"},
      {"reason with commas is quoted", "DYNAMIC_Z_REVERSION (anchored_z=0.12, target=0.00, PnL: $1.25)", 1.0, 2.0,
       0.5, 1.25,
       ",BTC/USDT:USDT / ETH/USDT:USDT,\"DYNAMIC_Z_REVERSION (anchored_z=0.12, target=0.00, PnL: $1.25)\","
       "1.0000,2.0000,0.5000,1.250000\r\n"},
      {"double quotes are doubled", "say \"hi\"", 1.0, 2.0, 0.0, -3.6,
       ",BTC/USDT:USDT / ETH/USDT:USDT,\"say \"\"hi\"\"\",1.0000,2.0000,0.0000,-3.600000\r\n"},
      {"no comma, no quotes", "STOP_LOSS (PnL: $-24.00) (TAKER_FALLBACK)", 100.0, 50.0, 1.0, -24.004,
       ",BTC/USDT:USDT / ETH/USDT:USDT,STOP_LOSS (PnL: $-24.00) (TAKER_FALLBACK),100.0000,50.0000,1.0000,"
       "-24.004000\r\n"},
  };
  TraderWorld world;
  CaptureSink out;
  PairsTrader trader(make_cfg(), world.options());
  std::string expected = kHeader;
  for (const auto& c : cases) {
    trader.log_trade(c.action, c.price_a, c.price_b, c.z, c.pnl);
    // The stamp is rebuilt from the world's clock after the row was written, so the comparison
    // needs the clock to read the same at both moments.
    expected += ts_iso(world.clock.wall()) + c.expected;
    EXPECT_EQ(read_text(world.dir / "data/trades_pairs.csv"), expected) << c.name;
  }
}

// Takes one journal through three states in turn: kept across two traders, deleted under a running
// one, and left without its folder. Each state builds on the one before, so the blocks cannot be
// reordered.
TEST(TradeJournal, HeaderOnlyWhenCreatedAndRowsRecreateADeletedJournal) {
  TraderWorld world;
  CaptureSink out;
  {
    PairsTrader first(make_cfg(), world.options());
    first.log_trade("MANUAL_CLOSE", 1.0, 2.0, 0.0, 0.5);
  }
  PairsTrader second(make_cfg(), world.options());  // the next process: no second header
  const std::string text = read_text(world.dir / "data/trades_pairs.csv");
  EXPECT_EQ(text.find(kHeader), 0u);
  // The search starts at offset 1 to step over the header's own first word at offset 0; any hit
  // after that would be a second header.
  EXPECT_EQ(text.find("timestamp", 1), std::string::npos);

  // The second trader is already built when the file disappears. Logging creates the file again
  // but does not put the header back, so the expected text is the row alone.
  std::filesystem::remove(world.dir / "data/trades_pairs.csv");
  second.log_trade("MANUAL_CLOSE", 1.0, 2.0, 0.0, 0.5);
  EXPECT_EQ(read_text(world.dir / "data/trades_pairs.csv"),
            ts_iso(world.clock.wall()) + ",BTC/USDT:USDT / ETH/USDT:USDT,MANUAL_CLOSE,1.0000,2.0000,0.0000,0.500000\r\n");

  // Without the folder the row cannot be written: one line carries its
  // text, and nothing is thrown at the trader, which goes on holding what it
  // holds.
  std::filesystem::remove_all(world.dir / "data");
  EXPECT_NO_THROW(second.log_trade("MANUAL_CLOSE", 1.0, 2.0, 0.0, 0.5));
  const auto lines = out.lines();
  ASSERT_FALSE(lines.empty());
  // The sink has been open since before both traders were built, so it may hold earlier output;
  // only the last line belongs to the failed row.
  const std::string& told = lines.back();
  EXPECT_NE(told.find("[ERROR] Journal row not written ("), std::string::npos) << told;
  // The reason for the failure stands between the brackets and depends on the system, so the check
  // picks up again at the closing bracket, where the row's text starts.
  EXPECT_NE(told.find("): " + ts_iso(world.clock.wall()) +
                      ",BTC/USDT:USDT / ETH/USDT:USDT,MANUAL_CLOSE,1.0000,2.0000,0.0000,0.500000"),
            std::string::npos)
      << told;
}

// A round trip through the disk: one trader saves and goes out of scope, and a second one in the
// same folder must get every field back from the file alone. The values are non-default, so a
// field that was not restored would show.
TEST(EntryState, SavedAsOneLineAndRestoredByTheNextProcess) {
  TraderWorld world;
  CaptureSink out;
  {
    PairsTrader first(make_cfg(), world.options());
    first.entry_mean_ratio = 3.412;
    first.entry_std_ratio = 0.0061;
    first.entry_ts = 1750000000.0;
    first.entry_mark_a = 65000.5;
    first.entry_mark_b = 3500.25;
    first.entry_z = -4.31;
    first.position_direction = -1;
    first.HEDGE_RATIO = 2.0;  // the dynamic hedge's, not the profile's 0.5
    // The quantities are signed, leg A short and leg B long here. Confirmed quantities are saved
    // without an `entry_pending` key, and the load reads its absence as not pending.
    first.held_legs.confirm({-0.004, 0.046});
    first._save_entry_state();
  }
  // The held quantities follow the older keys.
  EXPECT_EQ(read_text(world.dir / "data/entry_state.json"),
            "{\"entry_mean_ratio\": 3.412, \"entry_std_ratio\": 0.0061, \"entry_ts\": 1750000000.0, "
            "\"entry_mark_a\": 65000.5, \"entry_mark_b\": 3500.25, \"entry_z\": -4.31, \"position_direction\": -1, "
            "\"hedge_ratio\": 2.0, \"qty_a\": -0.004, \"qty_b\": 0.046}");
  // A save goes through this temporary name first; a leftover would mean that the finished file
  // had not been moved into place.
  EXPECT_FALSE(std::filesystem::exists(world.dir / "data/entry_state.json.tmp"));

  PairsTrader second(make_cfg(), world.options());
  // Opened after the second trader is built, so that the exact comparison below sees the load's
  // single line and nothing from construction.
  CaptureSink load_out;
  ASSERT_TRUE(second._load_entry_state());
  EXPECT_EQ(load_out.lines(), std::vector<std::string>{world.stamp() +
                                                       "[RECONCILE] Restored entry state from disk: mean=3.412000, "
                                                       "std=0.006100, entryZ=-4.31"});
  EXPECT_DOUBLE_EQ(second.entry_mean_ratio, 3.412);
  EXPECT_DOUBLE_EQ(second.entry_std_ratio, 0.0061);
  EXPECT_DOUBLE_EQ(second.entry_ts, 1750000000.0);
  EXPECT_DOUBLE_EQ(second.entry_mark_a, 65000.5);
  EXPECT_DOUBLE_EQ(second.entry_mark_b, 3500.25);
  EXPECT_DOUBLE_EQ(second.entry_z, -4.31);
  EXPECT_EQ(second.position_direction, -1);
  EXPECT_DOUBLE_EQ(second.HEDGE_RATIO, 2.0);
  // The load overrides the working ratio only. The profile's ratio stays at 0.5, and it is what a
  // file without a `hedge_ratio` key falls back to.
  EXPECT_DOUBLE_EQ(second.BASE_HEDGE_RATIO, 0.5);
  EXPECT_TRUE(second.held_legs.confirmed());
  EXPECT_EQ(second.held_legs.qty, (LegQuantities{-0.004, 0.046}));
  EXPECT_FALSE(second.open_position);  // adopting is the caller's step

  second._clear_entry_state();
  EXPECT_FALSE(std::filesystem::exists(world.dir / "data/entry_state.json"));
  second._clear_entry_state();  // nothing there: silent
  EXPECT_FALSE(second._load_entry_state());
}

// The load assigns each field as it reads it and does not roll back, so a refused file can leave
// the trader partly filled. The expected fields pin down how far each load got, and a caller has
// to go by the returned flag, not by the fields.
TEST(EntryState, PartialAndInvalidFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool loaded;
    std::string line;  // the printed line without its stamp; a prefix for warnings
    double entry_z;
    int direction;
    // Shows how far the load came: 7.0 once `entry_mark_a` was stored, 0.0 if it stopped earlier.
    // An `entry_mark_b` of 1e999 written as a bare number gives 0.0 although it comes later,
    // because the JSON parse itself fails and no field is read.
    double mark_a;
    // Three outcomes tell the paths apart: 2.0 is taken from the file, 0.5 is the profile's ratio
    // when the key is absent, and 0.7 means that the load stopped before it set a ratio. A bad
    // held quantity still shows 0.5, since the ratio is set before the quantities are read.
    double hedge = 0.5;  // HEDGE_RATIO after the load, which starts at 0.7
    // Empty when the file names neither quantity and also when the pair is refused; one leg's
    // quantity is never kept without the other's.
    std::optional<LegQuantities> held = std::nullopt;
    bool pending = false;
  };
  const Case cases[] = {
      {"optional keys absent",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0})",
       true, "[RECONCILE] Restored entry state from disk: mean=0.100000, std=0.002000, entryZ=+0.00", 0.0, 0, 7.0},
      {"numbers as texts", R"({"entry_mean_ratio": "0.1", "entry_std_ratio": 0.002, "entry_ts": 5, "entry_mark_a": "7",
          "entry_mark_b": 8.0, "entry_z": "4.5", "position_direction": "1"})",
       true, "[RECONCILE] Restored entry state from disk: mean=0.100000, std=0.002000, entryZ=+4.50", 4.5, 1, 7.0},
      {"hedge ratio restored",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "entry_z": -4.0, "position_direction": 1, "hedge_ratio": 2.0})",
       true, "[RECONCILE] Restored entry state from disk: mean=0.100000, std=0.002000, entryZ=-4.00", -4.0, 1, 7.0, 2.0},
      {"hedge ratio that is no positive number",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "hedge_ratio": 0.0})",
       false, "[WARN] Failed to load entry state: hedge_ratio 0.0 is not a positive number", 0.0, 0, 7.0, 0.7},
      {"held quantities of a pending entry",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "entry_z": -4.0, "position_direction": 1, "hedge_ratio": 2.0, "qty_a": 0.002, "qty_b": -0.053,
          "entry_pending": true})",
       true, "[RECONCILE] Restored entry state from disk: mean=0.100000, std=0.002000, entryZ=-4.00", -4.0, 1, 7.0, 2.0,
       LegQuantities{0.002, -0.053}, true},
      {"one held quantity without the other",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "qty_a": 0.002})",
       false, "[WARN] Failed to load entry state: 'qty_b'", 0.0, 0, 7.0},
      {"required key missing keeps the keys before it",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0})", false,
       "[WARN] Failed to load entry state: 'entry_mark_b'", 0.0, 0, 7.0, 0.7},
      {"invalid JSON", R"({"entry_mean_ratio": 0.1, "entry_std)", false, "[WARN] Failed to load entry state: ", 0.0, 0,
       0.0, 0.7},
      {"empty file", "", false, "[WARN] Failed to load entry state: ", 0.0, 0, 0.0, 0.7},
      {"not an object", "[1, 2]", false, "[WARN] Failed to load entry state: ", 0.0, 0, 0.0, 0.7},
      {"value that is no number",
       R"({"entry_mean_ratio": null, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0})",
       false, "[WARN] Failed to load entry state: float() argument", 0.0, 0, 0.0, 0.7},
      // Every real must be finite: a spread adopted with a deviation of nan
      // would be saved as null and forgotten by the start after.
      {"deviation nan as text",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": "nan", "entry_ts": 5.0, "entry_mark_a": 7.0,
          "entry_mark_b": 8.0})",
       false, "[WARN] Failed to load entry state: entry_std_ratio nan is not a finite number", 0.0, 0, 0.0, 0.7},
      {"mark 1e999 as text",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": "1e999",
          "entry_mark_b": 8.0})",
       false, "[WARN] Failed to load entry state: entry_mark_a inf is not a finite number", 0.0, 0, 0.0, 0.7},
      {"mark 1e999 as a number",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0,
          "entry_mark_b": 1e999})",
       false, "[WARN] Failed to load entry state: ", 0.0, 0, 0.0, 0.7},
      {"entry z -infinity",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "entry_z": "-Infinity"})",
       false, "[WARN] Failed to load entry state: entry_z -inf is not a finite number", 0.0, 0, 7.0, 0.7},
      {"entry time nan",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": "NaN", "entry_mark_a": 7.0,
          "entry_mark_b": 8.0})",
       false, "[WARN] Failed to load entry state: entry_ts nan is not a finite number", 0.0, 0, 0.0, 0.7},
      {"held quantity nan",
       R"({"entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0,
          "qty_a": "nan", "qty_b": 1.0})",
       false, "[WARN] Failed to load entry state: qty_a nan is not a finite number", 0.0, 0, 7.0},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    // Takes what the constructor prints, so that the sink opened later can insist on exactly one
    // line from the load.
    CaptureSink setup_out;
    PairsTrader trader(make_cfg(), world.options());
    trader.HEDGE_RATIO = 0.7;  // as a flat tick's dynamic hedge may have left it
    write_text(world.dir / "data/entry_state.json", c.text);
    CaptureSink out;
    EXPECT_EQ(trader._load_entry_state(), c.loaded) << c.name;
    const auto lines = unstamped(out.lines());
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The success line is compared whole. A warning may end in the parser's own wording, so only
    // its start is fixed.
    if (c.loaded)
      EXPECT_EQ(lines[0], c.line) << c.name;
    else
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
    EXPECT_DOUBLE_EQ(trader.entry_z, c.entry_z) << c.name;
    EXPECT_EQ(trader.position_direction, c.direction) << c.name;
    EXPECT_DOUBLE_EQ(trader.entry_mark_a, c.mark_a) << c.name;
    EXPECT_DOUBLE_EQ(trader.HEDGE_RATIO, c.hedge) << c.name;
    EXPECT_EQ(trader.held_legs.qty, c.held) << c.name;
    EXPECT_EQ(trader.held_legs.pending, c.pending) << c.name;
    // Loading does not remove the file, not even one it refuses; that is left to
    // `_clear_entry_state`.
    EXPECT_TRUE(std::filesystem::exists(world.dir / "data/entry_state.json")) << c.name;
  }
}

// The state files hold a few hundred bytes. A file that no save wrote (a
// value nested 60,000 deep, a map of 100,000 keys) is refused with the
// load's warning, at once, and the warning shows no more of it than a few
// bytes or a type.
TEST(EntryState, OversizedOrNestedFilesAreRefusedWithTheLoadsWarning) {
  // All five required keys with valid values, so that a refusal can only come from what a case
  // adds to them.
  const std::string keys =
      R"("entry_mean_ratio": 0.1, "entry_std_ratio": 0.002, "entry_ts": 5.0, "entry_mark_a": 7.0, "entry_mark_b": 8.0)";
  // With n = 0 this is the smallest file that loads. The extra keys are ones the load does not
  // know.
  const auto many_keys = [&](int n) {
    std::string text = "{" + keys;
    for (int i = 0; i < n; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
    return text + "}";
  };
  const auto pending = [&](const std::string& value) { return "{" + keys + R"(, "entry_pending": )" + value + "}"; };
  // The keys, then blanks up to `size` bytes.
  const auto padded = [&](std::size_t size) { return many_keys(0) + std::string(size - many_keys(0).size(), ' '); };
  struct Case {
    const char* name;
    std::string text;
    bool loaded;
  };
  // Size, nesting and type are refused separately. The 5,000 extra keys take about 59 KB and still
  // load, so unknown keys are ignored and the limit lies above that. The 20,000-deep value (40,000
  // brackets) and the 50,000-character text are smaller, hence refused for their shape or type.
  // The size limit is inclusive: a file of exactly that many bytes loads.
  const Case cases[] = {
      {"entry_pending nested 60,000 deep", pending(std::string(60000, '[') + std::string(60000, ']')), false},
      {"entry_pending nested 20,000 deep, within the size limit",
       pending(std::string(20000, '[') + std::string(20000, ']')), false},
      {"entry_pending a list of lists", pending("[[true]]"), false},
      {"entry_pending a long text", pending('"' + std::string(50000, 'x') + '"'), false},
      {"a map of 100,000 keys", many_keys(100000), false},
      {"a file at the size limit", padded(trader_detail::kMaxStateFileBytes), true},
      {"a file one byte over it", padded(trader_detail::kMaxStateFileBytes + 1), false},
      {"a map of 5,000 keys within the limit", many_keys(5000), true},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup_out;
    PairsTrader trader(make_cfg(), world.options());
    write_text(world.dir / "data/entry_state.json", c.text);
    CaptureSink out;
    EXPECT_EQ(trader._load_entry_state(), c.loaded) << c.name;
    const auto lines = unstamped(out.lines());
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.loaded) continue;
    // Cuts the line for the test's own failure message, which would otherwise repeat a huge
    // warning if the length check below failed.
    const std::string shown = lines[0].substr(0, 200);
    EXPECT_EQ(lines[0].rfind("[WARN] Failed to load entry state: ", 0), 0u) << c.name << ": " << shown;
    EXPECT_LT(lines[0].size(), 300u) << c.name << ": " << shown;
  }
}

// Checks replacement through a file descriptor opened before the second save. It stays tied to the
// old file even after the path names a new one, whereas a rewrite in place would show through it.
TEST(EntryState, ReplacedWholeNeverRewrittenInPlace) {
  TraderWorld world;
  CaptureSink out;
  PairsTrader trader(make_cfg(), world.options());
  trader.entry_mark_a = 1.5;
  trader._save_entry_state();
  const std::string first = read_text(world.dir / "data/entry_state.json");

  // A reader holding the old file keeps seeing all of it: the new state
  // arrives as a new file, not by truncating and rewriting the old one.
  const int held = ::open((world.dir / "data/entry_state.json").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  trader.entry_mark_a = 2.5;
  trader._save_entry_state();
  // Larger than the saved state, so a single read takes in the whole file.
  std::string seen(4096, '\0');
  const ssize_t n = ::pread(held, seen.data(), seen.size(), 0);
  ::close(held);
  // A failed read returns a negative count and becomes an empty text, which cannot match the first
  // state; the buffer's padding is never compared.
  seen.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(seen, first);
  EXPECT_NE(read_text(world.dir / "data/entry_state.json").find("\"entry_mark_a\": 2.5"), std::string::npos);

  // A save that cannot be completed leaves the previous state whole.
  std::filesystem::create_directory(world.dir / "data/entry_state.json.tmp");
  // A directory now occupies the temporary name, so the next save cannot create its file there and
  // fails before it touches the real one.
  const std::string before = read_text(world.dir / "data/entry_state.json");
  CaptureSink failed;
  trader.entry_mark_a = 3.5;
  // The failure is reported and not thrown. Memory then holds 3.5 while the disk still holds 2.5,
  // which is what a restart would load.
  trader._save_entry_state();
  EXPECT_EQ(read_text(world.dir / "data/entry_state.json"), before);
  const auto lines = unstamped(failed.lines());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] Failed to save entry state: ", 0), 0u) << lines[0];
}

// Unlike the entry state, the average is loaded and saved without a word, whatever goes wrong. The
// table covers loading; the second half covers the load at construction, the exact text of a save,
// and a save with no folder.
TEST(AverageState, LoadSaveAndSilentFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    // Two outcomes must not be confused: 7.0 means that the file was refused or missing and the
    // value in memory was kept, while 0.0 means that it was read but gave no usable average, so
    // that the next sample starts one from the price.
    double expected;                   // btc_ema after a load that started at 7.0
  };
  const Case cases[] = {
      {"stored value", R"({"btc_ema": 3412.5})", 3412.5},
      {"integer value", R"({"btc_ema": 3412})", 3412.0},
      {"empty object", "{}", 0.0},
      {"value not a number", R"({"btc_ema": "abc"})", 7.0},
      {"not JSON", "btc_ema=5", 7.0},
      {"not an object", "[1]", 7.0},
      {"no file", std::nullopt, 7.0},
      {"leg A's own symbol", R"({"btc_ema": 3412.5, "symbol": "BTC/USDT:USDT"})", 3412.5},
      {"another symbol's average: afresh", R"({"btc_ema": 3412.5, "symbol": "ETH/USDT:USDT"})", 0.0},
      {"symbol not text", R"({"btc_ema": 3412.5, "symbol": 5})", 7.0},
      // Like a value that does not read: an average that is not finite, a
      // file nested deeper or larger than any save writes.
      {"nan as text", R"({"btc_ema": "nan"})", 7.0},
      {"infinity as text", R"({"btc_ema": "-inf"})", 7.0},
      {"1e999", R"({"btc_ema": 1e999})", 7.0},
      {"nested list", R"({"btc_ema": 3412.5, "note": [[[1]]]})", 7.0},
      {"larger than the limit",
       R"({"btc_ema": 3412.5, "note": ")" + std::string(trader_detail::kMaxStateFileBytes, 'x') + "\"}", 7.0},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup_out;
    PairsTrader trader(make_cfg(), world.options());
    // Makes sure that the case without a text really runs without a file; removing a file that is
    // not there is no error.
    std::filesystem::remove(world.dir / "data/ema_state.json");
    if (c.text) write_text(world.dir / "data/ema_state.json", *c.text);
    // Set after construction, because the constructor loads the average too. No case stores 7.0,
    // so finding it afterwards proves that the load left it alone.
    trader.btc_ema = 7.0;
    CaptureSink out;
    trader._load_ema_state();
    EXPECT_DOUBLE_EQ(trader.btc_ema, c.expected) << c.name;
    EXPECT_TRUE(out.writes().empty()) << c.name;
  }

  TraderWorld world;
  CaptureSink out;
  // The folder and the file have to exist before the trader does, since this part checks the load
  // made by the constructor.
  std::filesystem::create_directories(world.dir / "data");
  write_text(world.dir / "data/ema_state.json", R"({"btc_ema": 65000.25})");
  PairsTrader trader(make_cfg(), world.options());
  EXPECT_DOUBLE_EQ(trader.btc_ema, 65000.25);  // loaded at construction
  // A value that needs all its digits: rounding it on the way out would change the average at each
  // restart.
  trader.btc_ema = 0.0004628558204119417;
  trader._save_ema_state();
  EXPECT_EQ(read_text(world.dir / "data/ema_state.json"),
            "{\"btc_ema\": 0.0004628558204119417, \"symbol\": \"BTC/USDT:USDT\"}");

  std::filesystem::remove_all(world.dir / "data");
  // This sink also covers the construction above, so silence is shown by an unchanged count and
  // not by an empty list.
  const auto before = out.writes().size();
  trader._save_ema_state();  // no folder: silent
  EXPECT_EQ(out.writes().size(), before);
}

// A BTC/ETH run leaves leg A's average of BTC (59,973); an ETH/SOL run in
// the same folder does not take it for ETH's (3,000), which would hold its
// hedge ratio in the "at or below average" setting for weeks: its average
// starts at its first sample, and its file then names ETH, which a later
// BTC/ETH run does not take either. A file from before the symbol was named
// is leg A's.
TEST(AverageState, BelongsToTheSymbolItAverages) {
  struct Case {
    const char* name;
    std::string file;
    double loaded;  // by the ETH/SOL trader
  };
  const Case cases[] = {
      {"a BTC/ETH run's file", R"({"btc_ema": 59973.0, "symbol": "BTC/USDT:USDT"})", 0.0},
      {"a file that names no symbol: leg A's", R"({"btc_ema": 2990.0})", 2990.0},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    std::filesystem::create_directories(world.dir / "data");
    write_text(world.dir / "data/ema_state.json", c.file);
    CaptureSink out;
    RecordingTrader eth_sol(make_cfg({"ETH/USDT:USDT", "SOL/USDT:USDT"}), world.options());
    EXPECT_DOUBLE_EQ(eth_sol.btc_ema, c.loaded) << c.name;

    // The first sample: ETH at 3000.
    net::io_context ioc;
    // A new trader has no sample yet, so this first tick samples at once, and the sample both
    // updates the average and writes the file read below.
    test::run_async(ioc, world.clock, eth_sol._trading_tick(3000.0, 150.0, world.clock.wall()));
    // With nothing loaded the average is the price itself, 3000. From 2990 the two weights, which
    // add up to 1, move it by 10 × 0.00046286, to about 2990.0046.
    const double expected = c.loaded == 0.0 ? 3000.0 : 3000.0 * 0.0004628558204119417 + c.loaded * 0.999537144179588;
    EXPECT_DOUBLE_EQ(eth_sol.btc_ema, expected) << c.name;
    const auto saved = nlohmann::ordered_json::parse(read_text(world.dir / "data/ema_state.json"));
    EXPECT_EQ(saved["symbol"], "ETH/USDT:USDT") << c.name;
    EXPECT_DOUBLE_EQ(saved["btc_ema"].get<double>(), expected) << c.name;

    // Built only after the sample was saved, when the file names ETH in both cases. Even the file
    // that began without a symbol is therefore refused here, and the average starts at 0.0.
    PairsTrader btc_eth(make_cfg(), world.options());
    EXPECT_DOUBLE_EQ(btc_eth.btc_ema, 0.0) << c.name;
  }
}

}  // namespace
}  // namespace orvane
