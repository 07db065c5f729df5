/*
 * Checks how settings and API keys reach the bot's configuration record. Settings come from a YAML
 * file that load_cfg reads anew on each call; keys come from key.env, whose entries are put into
 * the process environment, where a value already present wins. That environment outlives a single
 * load, so tests unset the names they use before expecting the file to be read again. The later
 * tests go below load_cfg, to the key file's creation, its line syntax and the limits on ${...}
 * expansion.
 */
#include "infrastructure/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "infrastructure/environment.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;
using test::CaptureSink;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Gives each test a scratch folder, no API keys in the environment and captured output. Without
// the two unset names, keys from the shell that runs the tests would win over those in the test's
// key.env.
class LoadCfg : public ::testing::Test {
 protected:
  TempDir dir{true};
  ScopedEnv key{"BINANCE_API_KEY", std::nullopt};
  ScopedEnv secret{"BINANCE_API_SECRET", std::nullopt};
  CaptureSink out;
};

TEST_F(LoadCfg, DefaultsWithoutAnyFile) {
  const BotConfig cfg = load_cfg();
  EXPECT_EQ(cfg.api_key, "");
  EXPECT_EQ(cfg.api_secret, "");
  EXPECT_EQ(cfg.symbols, (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));
  EXPECT_EQ(cfg.context_symbols,
            (std::vector<std::string>{"BTC/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT", "ETH/USDT:USDT"}));
  // Compared as text, so the order of the keys counts too, and "160.0" rather than "160" shows
  // that the numbers are stored as reals.
  EXPECT_EQ(cfg.raw_config.dump(), R"({"pairs_trading":{"notional_per_leg":160.0,"z_entry_threshold":4.0}})");
  EXPECT_FALSE(cfg.testnet);
  EXPECT_EQ(cfg.leverage, 5);
  EXPECT_EQ(cfg.loop_interval_sec, 1.0);
  EXPECT_EQ(cfg.min_notional_usdt, 5.0);
  EXPECT_EQ(cfg.max_pos_notional, 55.0);
  EXPECT_EQ(cfg.max_global_leverage, 5.0);
  EXPECT_EQ(cfg.trailing_stop_activation_sigma, 1.0);
  EXPECT_EQ(cfg.stop_loss_sigma, 5.0);
  EXPECT_TRUE(cfg.ws_seed_snapshot);
  EXPECT_EQ(cfg.symbol_configs.at("ETH/USDT:USDT").at("min_notional"), 21.0);
  EXPECT_EQ(cfg.symbol_configs.at("SOL/USDT:USDT").at("min_notional"), 6.0);
  EXPECT_EQ(out.text(), "");
}

// What a settings file gives: the pair values, the symbols, or a refusal.
TEST_F(LoadCfg, SettingsFileTable) {
  // For a case that throws, the numbers and symbols are only placeholders and are not compared.
  struct Case {
    const char* name;
    const char* yaml;
    bool throws;
    double notional;
    double z;
    std::vector<std::string> symbols;
  };
  const std::vector<std::string> def{"BTC/USDT:USDT", "ETH/USDT:USDT"};
  // Empty or zero roots count as no settings and give the defaults, while a non-empty list or a
  // text at the root is refused. The sections differ: an empty "symbols:" gives an empty list, not
  // the default pair, and an empty "pairs_trading:" is refused.
  const Case cases[] = {
      {"pair values, extra key ignored", "pairs_trading:\n  notional_per_leg: 200\n  z_entry_threshold: 3.0\n  hedge_ratio: 0.5\n",
       false, 200.0, 3.0, def},
      {"quoted number", "pairs_trading:\n  notional_per_leg: '250'\n", false, 250.0, 4.0, def},
      {"quoted exponent text", "pairs_trading:\n  z_entry_threshold: ' 1e1 '\n", false, 160.0, 10.0, def},
      {"flag converts", "pairs_trading:\n  notional_per_leg: true\n", false, 1.0, 4.0, def},
      {"symbols given", "symbols: [SOL/USDT:USDT, BNB/USDT:USDT]\n", false, 160.0, 4.0,
       {"SOL/USDT:USDT", "BNB/USDT:USDT"}},
      {"symbols empty value", "symbols:\n", false, 160.0, 4.0, {}},
      {"empty list at root", "[]\n", false, 160.0, 4.0, def},
      {"zero at root", "0\n", false, 160.0, 4.0, def},
      {"other root keys ignored", "app_settings:\n  theme: dark\n", false, 160.0, 4.0, def},
      {"letters in quoted number", "pairs_trading:\n  notional_per_leg: 'abc'\n", true, 0, 0, {}},
      {"pairs_trading empty", "pairs_trading:\n", true, 0, 0, {}},
      {"pairs_trading a list", "pairs_trading: []\n", true, 0, 0, {}},
      {"value a list", "pairs_trading:\n  z_entry_threshold: [1]\n", true, 0, 0, {}},
      {"value empty", "pairs_trading:\n  z_entry_threshold:\n", true, 0, 0, {}},
      {"value nan", "pairs_trading:\n  z_entry_threshold: .nan\n", true, 0, 0, {}},
      {"value inf text", "pairs_trading:\n  notional_per_leg: 'inf'\n", true, 0, 0, {}},
      {"list at root", "- a\n- b\n", true, 0, 0, {}},
      {"text at root", "hello\n", true, 0, 0, {}},
      {"symbols a text", "symbols: BTC/USDT:USDT\n", true, 0, 0, {}},
      {"symbols not texts", "symbols: [1, 2]\n", true, 0, 0, {}},
  };
  for (const auto& c : cases) {
    write_text("user_settings.yaml", c.yaml);
    if (c.throws) {
      EXPECT_THROW(load_cfg(), ConfigError) << c.name;
      continue;
    }
    const BotConfig cfg = load_cfg();
    const json& pairs = cfg.raw_config["pairs_trading"];
    // Exactly the two known keys remain, so the hedge_ratio of the first case was dropped and a
    // value missing from the file was filled in from the defaults.
    EXPECT_EQ(pairs.size(), 2u) << c.name;
    EXPECT_EQ(pairs["notional_per_leg"].get<double>(), c.notional) << c.name;
    // The first case writes 200 without a decimal point, and it must still be stored as a real.
    EXPECT_TRUE(pairs["notional_per_leg"].is_number_float()) << c.name;
    EXPECT_EQ(pairs["z_entry_threshold"].get<double>(), c.z) << c.name;
    EXPECT_EQ(cfg.symbols, c.symbols) << c.name;
  }
  // Refusals are reported by the exception alone; neither they nor the accepted files print
  // anything.
  EXPECT_EQ(out.text(), "");
}

// The counterpart of the refusals above: a file that cannot be read or parsed does not throw but
// prints one line and yields the defaults, whereas a file that parses but holds the wrong kind of
// value ends in ConfigError.
TEST_F(LoadCfg, UnreadableFilePrintsErrorAndGivesDefaults) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"invalid yaml", "user_settings.yaml", [] { write_text("user_settings.yaml", "pairs_trading: [1, 2\n"); }},
      {"folder at path", "velmora.yaml", [] { std::filesystem::create_directory("velmora.yaml"); }},
      {"not utf-8", "user_settings.yaml", [] { write_text("user_settings.yaml", "symbols: [\xff]\n"); }},
      {"an alias inside its own anchor", "user_settings.yaml",
       [] { write_text("user_settings.yaml", "symbols: &s [BTC/USDT:USDT, *s]\n"); }},
  };
  for (const auto& c : cases) {
    c.setup();
    // A capture of its own for each case, so that the count of one line does not include earlier
    // cases.
    CaptureSink cap;
    const BotConfig cfg = load_cfg(c.path);
    EXPECT_EQ(cfg.raw_config["pairs_trading"]["notional_per_leg"].get<double>(), 160.0) << c.name;
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // A search with rfind from position 0 can only match at the start, so this is a prefix test;
    // the next check asks for some reason after the prefix.
    EXPECT_EQ(lines[0].rfind("Error loading " + c.path + ": ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), ("Error loading " + c.path + ": ").size()) << c.name;
    // The path may be a file or a folder, and remove_all takes either. The next case must start
    // without it.
    std::filesystem::remove_all(c.path);
  }
}

TEST_F(LoadCfg, EnvironmentWinsOverKeyFile) {
  // The first load below already copies file-secret into the environment, which is why both names
  // are unset before the second part.
  write_text("key.env", "BINANCE_API_KEY=file-key\nBINANCE_API_SECRET=file-secret\n");
  {
    ScopedEnv env_key("BINANCE_API_KEY", "env-key");
    const BotConfig cfg = load_cfg();
    EXPECT_EQ(cfg.api_key, "env-key");
    EXPECT_EQ(cfg.api_secret, "file-secret");
  }
  env_unset("BINANCE_API_KEY");
  env_unset("BINANCE_API_SECRET");
  const BotConfig cfg = load_cfg();
  EXPECT_EQ(cfg.api_key, "file-key");
  // The loaded key is now in the environment itself. The next load therefore finds it there and
  // ignores second-key.
  EXPECT_EQ(env_or_empty("BINANCE_API_KEY"), "file-key");

  // A key file changed later changes nothing in this process.
  write_text("key.env", "BINANCE_API_KEY=second-key\n");
  EXPECT_EQ(load_cfg().api_key, "file-key");

  // A name given twice takes its last value.
  env_unset("BINANCE_API_KEY");
  write_text("key.env", "BINANCE_API_KEY=old-key\nBINANCE_API_KEY=new-key\n");
  // Within one file a later line replaces an earlier one, unlike a value that was in the
  // environment before the load, which is kept.
  EXPECT_EQ(load_cfg().api_key, "new-key");

  // A key file that is there but cannot be read is an error, never "no keys".
  env_unset("BINANCE_API_KEY");
  std::filesystem::remove("key.env");
  std::filesystem::create_directory("key.env");
  EXPECT_THROW(load_cfg(), std::system_error);
  EXPECT_EQ(env_or_empty("BINANCE_API_KEY"), "");
}

// Changes a list, a nested map and the raw JSON of one record, and expects another record to keep
// its values. A default held in shared storage would show up here.
TEST_F(LoadCfg, RecordsShareNothing) {
  BotConfig a = load_cfg();
  const BotConfig b = load_cfg();
  a.context_symbols.push_back("XRP/USDT:USDT");
  a.symbol_configs["ETH/USDT:USDT"]["min_notional"] = 99.0;
  a.raw_config["pairs_trading"]["notional_per_leg"] = 1.0;
  EXPECT_EQ(b.context_symbols.size(), 4u);
  EXPECT_EQ(b.symbol_configs.at("ETH/USDT:USDT").at("min_notional"), 21.0);
  EXPECT_EQ(b.raw_config["pairs_trading"]["notional_per_leg"].get<double>(), 160.0);
}

// The record's own defaults are not those of load_cfg: max_pos_notional is 500 here and 55 after a
// load, max_global_leverage 8 against 5. Code that builds a record by hand gets the values checked
// here.
TEST(BotConfigRecord, DeclaredDefaults) {
  const BotConfig cfg{.api_key = "k", .api_secret = "s", .symbols = {}, .context_symbols = {}, .testnet = false,
                      .start_balance = 1, .usdt_per_level = 1, .auto_scale_qty = false, .max_usdt_per_level = 1,
                      .min_notional_usdt = 1, .min_profit_pct = 1, .dd_soft = 1, .dd_hard = 1, .lambda_dd = 1,
                      .lambda_trade = 1, .leverage = 1, .prometheus_port = 1, .loop_interval_sec = 1,
                      .save_interval_sec = 1, .rebuild_interval_sec = 1, .price_dev_limit = 1};
  EXPECT_EQ(cfg.max_pos_notional, 500.0);
  EXPECT_EQ(cfg.max_global_leverage, 8.0);
  EXPECT_TRUE(cfg.symbol_configs.empty());
  EXPECT_TRUE(cfg.raw_config.is_object() && cfg.raw_config.empty());
  EXPECT_EQ(cfg.trailing_stop_min_callback, 0.0005);
}

TEST(KeyFile, BootstrapCreatesTemplateOnceAndReportsFailure) {
  {
    TempDir dir(true);
    bootstrap_configs();
    EXPECT_EQ(test::read_text("key.env"), "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
    // Stands for a user who has filled in the file; the second call must leave it alone instead of
    // writing the template over it.
    write_text("key.env", "BINANCE_API_KEY=kept\n");
    bootstrap_configs();
    EXPECT_EQ(test::read_text("key.env"), "BINANCE_API_KEY=kept\n");
  }
  {
    // The file cannot be written (its temporary name is taken by a folder).
    TempDir dir(true);
    // This name has to match the temporary name the writer uses, process id included; otherwise
    // the write succeeds and the test fails.
    std::filesystem::create_directory("key.env.tmp." + std::to_string(::getpid()));
    EXPECT_THROW(bootstrap_configs(), std::system_error);
    EXPECT_FALSE(std::filesystem::exists("key.env"));
  }
}

TEST(KeyFile, DotenvSyntax) {
  test::ScopedEnv home("ORVANE_TEST_HOME", "/home/x");
  // ORVANE_UNSET_VAR must not exist in the environment, or its fallback would not be used.
  const auto entries = parse_key_file(
      "# comment\n"
      "\n"
      "BINANCE_API_KEY=abc123\n"
      "export SPACED = value with spaces   # trailing comment\n"
      "SINGLE='lit${ORVANE_TEST_HOME}#x'\n"
      "DOUBLE=\"a\\nb \\\"q\\\"\"\n"
      "EXPANDED=${ORVANE_TEST_HOME}/bin\n"
      "FROM_FILE=${BINANCE_API_KEY}-2\n"
      "DEFAULTED=${ORVANE_UNSET_VAR:-fallback}\n"
      "HASH=abc#def\n"
      "NOVALUE\n"
      "EMPTY=\r\n"
      "=nothing\n");
  std::map<std::string, std::optional<std::string>> got;
  for (const auto& e : entries) got[e.name] = e.value;
  EXPECT_EQ(got.at("BINANCE_API_KEY"), "abc123");
  EXPECT_EQ(got.at("SPACED"), "value with spaces");
  // Single quotes keep ${...} and # as they are, while double quotes turn \n and \" into the
  // characters they stand for.
  EXPECT_EQ(got.at("SINGLE"), "lit${ORVANE_TEST_HOME}#x");
  EXPECT_EQ(got.at("DOUBLE"), "a\nb \"q\"");
  EXPECT_EQ(got.at("EXPANDED"), "/home/x/bin");
  // An expansion can use a name defined earlier in the same file.
  EXPECT_EQ(got.at("FROM_FILE"), "abc123-2");
  EXPECT_EQ(got.at("DEFAULTED"), "fallback");
  // A # starts a comment only after white space, as in SPACED; here it belongs to the value.
  EXPECT_EQ(got.at("HASH"), "abc#def");
  // A name without "=" has no value at all, which differs from the empty text that "EMPTY=" gives.
  // The line without a name yields no entry.
  EXPECT_FALSE(got.at("NOVALUE").has_value());
  EXPECT_EQ(got.at("EMPTY"), "");
  EXPECT_EQ(got.count(""), 0u);
}

// "\n", "\r\n" and "\r" each end a line: a file saved with CR line ends is
// read line by line, not as one line whose first value swallows the rest.
TEST(KeyFile, EveryLineEndEndsALine) {
  struct Case {
    const char* name;
    const char* text;
  };
  // In the last case the first CR ends the line of A and the CRLF after it ends an empty line,
  // which adds no entry.
  const Case cases[] = {
      {"LF", "A=1\nB=2\n"},
      {"CRLF", "A=1\r\nB=2\r\n"},
      {"CR only", "A=1\rB=2\r"},
      {"mixed, blank lines, no last line end", "A=1\r\n\r\nB=2"},
      {"CR before CRLF", "A=1\r\r\nB=2\n"},
  };
  for (const auto& c : cases) {
    const auto entries = parse_key_file(c.text);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_EQ(entries[0].name, "A") << c.name;
    EXPECT_EQ(entries[0].value, "1") << c.name;
    EXPECT_EQ(entries[1].name, "B") << c.name;
    EXPECT_EQ(entries[1].value, "2") << c.name;
  }
}

// The key file from the field: a 16-byte value, then lines "A=${A}${A}" that
// double it; 304 bytes expanded to a gigabyte, and a few lines more aborted
// the process. A value past the cap, or expansions past the file's
// allowance, make an error of their line, named by its number and never
// shown, and the line is skipped.
TEST(KeyFile, ExpansionIsBoundedPerValueAndPerFile) {
  // The first line has 19 bytes, the 25 doublings 11 each and the last, without a line end, 10: 19
  // + 275 + 10 = 304, over 27 lines.
  std::string doubling = "A=0123456789abcdef\n";
  for (int i = 0; i < 25; ++i) doubling += "A=${A}${A}\n";
  doubling += "A=${A}${A}";
  ASSERT_EQ(doubling.size(), 304u);
  // 60000 bytes stay under the cap for one value, so this text runs into the allowance for the
  // whole file instead.
  std::string spread = "A=" + std::string(60000, 'x') + "\n";
  for (int i = 0; i < 20; ++i) spread += "B" + std::to_string(i) + "=\"${A}\"\n";

  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
    std::size_t last_value;
    std::size_t first_skipped;  // line number
    std::size_t skipped;
    std::string why;
    std::string secret;  // a part of the values that no problem text may hold
  };
  const Case cases[] = {
      {"each line doubles the value", doubling, 13, 65536, 14, 14,
       "skipped: its value is longer than 65536 bytes once ${...} is expanded", "0123456789abcdef"},
      {"many large values", spread, 18, 60000, 19, 3,
       "skipped: ${...} expansion adds more than 1048576 bytes to the file's values", "xxxxxxxx"},
  };
  // Keeps an A from the environment out of the expansions, so that the sizes depend on the text
  // alone.
  test::ScopedEnv a("A", std::nullopt);
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    const auto entries = parse_key_file(c.text, &problems);
    ASSERT_EQ(entries.size(), c.entries) << c.name;
    EXPECT_EQ(entries.back().value.value_or("").size(), c.last_value) << c.name;
    std::size_t total = 0;
    for (const auto& e : entries) {
      EXPECT_LE(e.value.value_or("").size(), kKeyFileMaxValue) << c.name;
      total += e.value.value_or("").size();
    }
    // Bytes written out in the file are bounded by its own size, so only expanded bytes count
    // against the allowance.
    EXPECT_LE(total, c.text.size() + kKeyFileMaxExpanded) << c.name;
    ASSERT_EQ(problems.size(), c.skipped) << c.name;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i], "line " + std::to_string(c.first_skipped + i) + " " + c.why) << c.name;
      EXPECT_EQ(problems[i].find(c.secret), std::string::npos) << c.name;
    }
  }
}

// Loading prints what was skipped, with the file's path, and loads the
// rest.
TEST(KeyFile, LoadingNamesTheSkippedLine) {
  TempDir dir(true);
  const std::string name = "ORVANE_TEST_DOUBLED";
  std::string text = name + "=0123456789abcdef\n";
  for (int i = 0; i < 13; ++i) text += name + "=${" + name + "}${" + name + "}\n";
  write_text("key.env", text);
  test::ScopedEnv unset(name, std::nullopt);
  CaptureSink out;
  load_key_file();
  EXPECT_EQ(out.text(), "key.env: line 14 skipped: its value is longer than 65536 bytes once ${...} is expanded\n");
  // The skipped line does not clear the name: the last value that fitted is the one loaded.
  EXPECT_EQ(env_or_empty(name).size(), 65536u);
  env_unset(name);
}

}  // namespace
}  // namespace orvane
