// The settings file the control panel writes, byte for byte, and what the
// trader's loader and the window's reader make of it.

#include "infrastructure/user_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "infrastructure/config.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/yaml_values.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::read_text;
using test::TempDir;
using test::write_text;

// Builds the expected file by joining text, without using the writer, so a writer error cannot
// hide in the expectation. The values go in exactly as given: a caller must supply any quotes and
// the final form of each number. The parameter order differs from the file order, where the hedge
// ratio comes before the notional.
std::string file_with(const std::string& notional, const std::string& z, const std::string& a, const std::string& b,
                      const std::string& hedge = "0.5", const std::string& sound = "false") {
  return "app_settings:\n  sound_alerts: " + sound + "\npairs_trading:\n  hedge_ratio: " + hedge +
         "\n  notional_per_leg: " + notional + "\n  z_entry_threshold: " + z + "\nsymbols:\n- " + a + "\n- " + b + "\n";
}

TEST(UserSettingsFile, DefaultsAreWrittenInTheSettingsForm) {
  // Whole reals keep their ".0", because a bare 160 would read back as a YAML integer. The read
  // tests below expect these same defaults from an empty map.
  EXPECT_EQ(user_settings_yaml(UserSettings{}),
            "app_settings:\n"
            "  sound_alerts: false\n"
            "pairs_trading:\n"
            "  hedge_ratio: 0.5\n"
            "  notional_per_leg: 160.0\n"
            "  z_entry_threshold: 3.0\n"
            "symbols:\n"
            "- BTC/USDT:USDT\n"
            "- ETH/USDT:USDT\n");
}

// Every file is compared byte for byte, then read by the trader's loader and
// by the window's reader: both must give back exactly what was written.
class WrittenFile : public ::testing::Test {
 protected:
  // load_cfg is later given the bare name user_settings.yaml, so this folder has to be the one
  // where such names are looked up.
  TempDir dir{true};
  // Both variables stay unset during the test, so keys present on the machine cannot change what
  // the loader does.
  test::ScopedEnv key{"BINANCE_API_KEY", std::nullopt};
  test::ScopedEnv secret{"BINANCE_API_SECRET", std::nullopt};
};

TEST_F(WrittenFile, ValuesAndSymbolTextsReadBackThroughTheTradersLoader) {
  struct Case {
    const char* name;
    UserSettings s;
    std::string expected;
  };
  // The defaults for hedge and sound match those of file_with. Change both together, or the cases
  // that leave them out will disagree with their expected text.
  auto with = [](double notional, double z, std::string a, std::string b, double hedge = 0.5, bool sound = false) {
    UserSettings s;
    s.notional_per_leg = notional;
    s.z_entry_threshold = z;
    s.symbol_a = std::move(a);
    s.symbol_b = std::move(b);
    s.hedge_ratio = hedge;
    s.sound_alerts = sound;
    return s;
  };
  const std::string A = "BTC/USDT:USDT", B = "ETH/USDT:USDT";
  const Case cases[] = {
      {"tiny real keeps a decimal point", with(1e-06, 2.5, A, B, -2.5), file_with("1.0e-06", "2.5", A, B, "-2.5")},
      {"large whole real", with(1234567.0, 3.0, A, B, 1.0, true), file_with("1234567.0", "3.0", A, B, "1.0", "true")},
      {"shortest round trip", with(0.1 + 0.2, 0.5, A, B), file_with("0.30000000000000004", "0.5", A, B)},
      {"exponent with a point", with(1e16, 3.0, A, B, 0.0), file_with("1.0e+16", "3.0", A, B, "0.0")},
      {"yaml words quoted", with(160.0, 3.0, "yes", "null"), file_with("160.0", "3.0", "'yes'", "'null'")},
      {"flags and tilde", with(160.0, 3.0, "Off", "~"), file_with("160.0", "3.0", "'Off'", "'~'")},
      {"structure quoted", with(160.0, 3.0, "a: b", "#x"), file_with("160.0", "3.0", "'a: b'", "'#x'")},
      {"dash alone or with blank", with(160.0, 3.0, "-", "- x"), file_with("160.0", "3.0", "'-'", "'- x'")},
      {"dash before a letter stays plain", with(160.0, 3.0, "-x", "x#y"), file_with("160.0", "3.0", "-x", "x#y")},
      {"exponent without point is text", with(160.0, 3.0, "1e3", "NaN"), file_with("160.0", "3.0", "1e3", "NaN")},
      {"numbers and dates quoted", with(160.0, 3.0, "1.5", "2024-01-01"),
       file_with("160.0", "3.0", "'1.5'", "'2024-01-01'")},
      {"octal, hex, base 60", with(160.0, 3.0, "017", "1:30"), file_with("160.0", "3.0", "'017'", "'1:30'")},
      {"quotes", with(160.0, 3.0, "'q", "\"q"), file_with("160.0", "3.0", "'''q'", "'\"q'")},
      {"apostrophe and backslash inside", with(160.0, 3.0, "it's", "a\\b"), file_with("160.0", "3.0", "it's", "a\\b")},
      {"blanks kept by quotes", with(160.0, 3.0, " lead", "trail "), file_with("160.0", "3.0", "' lead'", "'trail '")},
      {"empty text", with(160.0, 3.0, "", "[x"), file_with("160.0", "3.0", "''", "'[x'")},
      {"control characters escaped", with(160.0, 3.0, "a\tb", std::string("a\x01\x7f", 3) + std::string(1, '\0')),
       file_with("160.0", "3.0", "\"a\\tb\"", "\"a\\x01\\x7F\\0\"")},
      {"line break escaped", with(160.0, 3.0, "a\nb", "x\r"), file_with("160.0", "3.0", "\"a\\nb\"", "\"x\\r\"")},
      {"non-ASCII escaped", with(160.0, 3.0, "BTC\u20AC/USDT", "\u00E9\U0001F600"),
       file_with("160.0", "3.0", "\"BTC\\u20AC/USDT\"", "\"\\xE9\\U0001F600\"")},
      {"unicode breaks and spaces", with(160.0, 3.0, "\u0085\u00A0", "\u2028\u2029\uFEFF"),
       file_with("160.0", "3.0", "\"\\x85\\xA0\"", "\"\\L\\P\\uFEFF\"")},
      {"document markers", with(160.0, 3.0, "---x", "..."), file_with("160.0", "3.0", "'---x'", "'...'")},
      {"merge and value keys", with(160.0, 3.0, "<<", "="), file_with("160.0", "3.0", "'<<'", "'='")},
      {"long number text", with(160.0, 3.0, std::string(1200, '7'), "x"),
       file_with("160.0", "3.0", "'" + std::string(1200, '7') + "'", "x")},
  };
  const auto path = dir.path() / "user_settings.yaml";
  // All cases write to the same path, so from the second on each also replaces an existing file.
  for (const auto& c : cases) {
    // A refused write would leave the previous case's file in place and make the checks below
    // misleading, so the test stops here.
    ASSERT_NO_THROW(write_user_settings(path, c.s)) << c.name;
    const std::string text = read_text(path);
    EXPECT_EQ(text, c.expected) << c.name;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
    // the comparison.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << c.name << ": not ASCII";

    // Installed before loading, so a warning from the loader would be caught and fail the next
    // check.
    CaptureSink out;
    const BotConfig cfg = load_cfg("user_settings.yaml");
    EXPECT_EQ(out.text(), "") << c.name;
    EXPECT_EQ(cfg.symbols, (std::vector<std::string>{c.s.symbol_a, c.s.symbol_b})) << c.name;
    const auto& pairs = cfg.raw_config["pairs_trading"];
    // Exact equality is intended: the shortest round-trip text must give back the same double, as
    // with 0.1 + 0.2.
    EXPECT_EQ(pairs["notional_per_leg"].get<double>(), c.s.notional_per_leg) << c.name;
    EXPECT_EQ(pairs["z_entry_threshold"].get<double>(), c.s.z_entry_threshold) << c.name;

    // The reals are YAML floats, not texts that happen to convert.
    const auto doc = parse_yaml(text);
    EXPECT_TRUE(doc["pairs_trading"]["notional_per_leg"].is_number_float()) << c.name;
    EXPECT_TRUE(doc["pairs_trading"]["hedge_ratio"].is_number_float()) << c.name;
    EXPECT_EQ(doc["app_settings"]["sound_alerts"].get<bool>(), c.s.sound_alerts) << c.name;

    const UserSettingsView view = read_user_settings(path);
    EXPECT_FALSE(view.error) << c.name << ": " << view.error.value_or("");
    EXPECT_EQ(view.symbol_a, c.s.symbol_a) << c.name;
    EXPECT_EQ(view.symbol_b, c.s.symbol_b) << c.name;
    // Exactly 1.0 counts as one; ratios such as -2.5, 0.0 and 0.5 must give false.
    EXPECT_EQ(view.hedge_is_one, c.s.hedge_ratio == 1.0) << c.name;
    EXPECT_EQ(view.sound_alerts, c.s.sound_alerts) << c.name;
  }
}

TEST_F(WrittenFile, ValuesTheTraderWouldRefuseAreNeverWritten) {
  const auto path = dir.path() / "user_settings.yaml";
  // A valid file comes first, so there is something that a refused write could damage.
  write_user_settings(path, UserSettings{});
  const std::string before = read_text(path);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double notional;
    double z;
  };
  // Each case spoils one value and leaves the other at its valid default, so the exception can be
  // traced to that value. Zero is refused for both fields, as are negative numbers, NaN and
  // infinities.
  const Case cases[] = {
      {"zero notional", 0.0, 3.0},     {"negative notional", -160.0, 3.0}, {"nan notional", nan, 3.0},
      {"inf notional", inf, 3.0},      {"nan z", 160.0, nan},              {"minus inf z", 160.0, -inf},
      {"zero z", 160.0, 0.0},          {"negative z", 160.0, -1.0},
  };
  for (const auto& c : cases) {
    UserSettings s;
    s.notional_per_leg = c.notional;
    s.z_entry_threshold = c.z;
    EXPECT_THROW(write_user_settings(path, s), SettingsError) << c.name;
    // The bytes must be unchanged after every refusal, so the values have to be checked before the
    // old file is replaced.
    EXPECT_EQ(read_text(path), before) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "user_settings.yaml.tmp"));
}

TEST_F(WrittenFile, FailedWriteLeavesTheOldFileWhole) {
  const auto path = dir.path() / "user_settings.yaml";
  write_user_settings(path, UserSettings{});
  const std::string before = read_text(path);
  // The temporary file cannot be made: the old file must stay as it was.
  std::filesystem::create_directory(dir.path() / "user_settings.yaml.tmp");
  // 500.0 is acceptable and differs from the default 160.0, so the write fails for the blocked
  // temporary name alone, and a write that got through would show in the bytes.
  UserSettings s;
  s.notional_per_leg = 500.0;
  // Trouble with the file system has another exception type than a refused value, which gives
  // SettingsError.
  EXPECT_THROW(write_user_settings(path, s), std::system_error);
  EXPECT_EQ(read_text(path), before);
}

TEST(UserSettingsRead, FilesAsTheWindowReadsThemBack) {
  TempDir dir;
  const auto path = dir.path() / "user_settings.yaml";
  // An empty optional means that the reader reports nothing for that field, which is different
  // from reporting a default.
  struct Case {
    const char* name;
    std::optional<std::string> yaml;  // nothing: no file
    bool exists;
    std::optional<std::string> a, b, notional, z;
    std::optional<bool> hedge_one, sound;
    bool error;
  };
  using S = std::optional<std::string>;
  using F = std::optional<bool>;
  // A missing file is no error, but an empty one is. Absent keys take defaults, while a section of
  // the wrong kind is an error that keeps the fields read before it: with pairs_trading null the
  // symbols survive, and with app_settings a list only the sound flag is lost. Numbers are shown
  // as they were read, so 200 stays "200" and abc is passed on. A quoted '1' does not count as a
  // hedge of one.
  const Case cases[] = {
      {"missing", std::nullopt, false, {}, {}, {}, {}, {}, {}, false},
      {"empty", "", true, {}, {}, {}, {}, {}, {}, true},
      {"not a map", "- a\n- b\n", true, {}, {}, {}, {}, {}, {}, true},
      {"one symbol", "symbols: [SOL/USDT:USDT]\n", true, {}, {}, {}, {}, {}, {}, true},
      {"empty map: defaults", "{}\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"), S("160.0"), S("3.0"), F(false),
       F(false), false},
      {"hedge whole 1", "pairs_trading: {hedge_ratio: 1}\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"),
       S("160.0"), S("3.0"), F(true), F(false), false},
      {"hedge 1.0", "pairs_trading: {hedge_ratio: 1.0}\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"), S("160.0"),
       S("3.0"), F(true), F(false), false},
      {"hedge 0.5", "pairs_trading: {hedge_ratio: 0.5}\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"), S("160.0"),
       S("3.0"), F(false), F(false), false},
      {"hedge as text", "pairs_trading: {hedge_ratio: '1'}\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"),
       S("160.0"), S("3.0"), F(false), F(false), false},
      {"values shown as read", "pairs_trading: {notional_per_leg: 200, z_entry_threshold: abc}\n", true,
       S("BTC/USDT:USDT"), S("ETH/USDT:USDT"), S("200"), S("abc"), F(false), F(false), false},
      {"reversed pair, sound on", "symbols: [ETH/USDT:USDT, BTC/USDT:USDT]\napp_settings: {sound_alerts: yes}\n",
       true, S("ETH/USDT:USDT"), S("BTC/USDT:USDT"), S("160.0"), S("3.0"), F(false), F(true), false},
      {"pairs_trading not a map: symbols kept", "symbols: [A, B]\npairs_trading:\n", true, S("A"), S("B"), {}, {}, {},
       {}, true},
      {"app_settings not a map", "app_settings: [1]\n", true, S("BTC/USDT:USDT"), S("ETH/USDT:USDT"), S("160.0"),
       S("3.0"), F(false), {}, true},
      {"not YAML", "symbols: [a, b\n", true, {}, {}, {}, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    // Clears the last case's file, so the case without one really finds none.
    std::filesystem::remove(path);
    if (c.yaml) write_text(path, *c.yaml);
    const UserSettingsView v = read_user_settings(path);
    EXPECT_EQ(v.exists, c.exists) << c.name;
    EXPECT_EQ(v.symbol_a, c.a) << c.name;
    EXPECT_EQ(v.symbol_b, c.b) << c.name;
    EXPECT_EQ(v.notional_text, c.notional) << c.name;
    EXPECT_EQ(v.z_text, c.z) << c.name;
    EXPECT_EQ(v.hedge_is_one, c.hedge_one) << c.name;
    EXPECT_EQ(v.sound_alerts, c.sound) << c.name;
    EXPECT_EQ(v.error.has_value(), c.error) << c.name << ": " << v.error.value_or("");
    // Any reported error must also carry a message.
    if (v.error) {
      EXPECT_FALSE(v.error->empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane
