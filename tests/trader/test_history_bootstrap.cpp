// The history bootstrap: which files, one sample per 300 s of frame time, the
// gap rule across files, lines that are skipped and files that are cut
// short, and the merge of files read side by side.

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "infrastructure/text_format.hpp"
#include "tests/trader/trader_fixture.hpp"
#include "trader/history_bootstrap.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::make_cfg;
using test::TraderWorld;
using test::unstamped;

constexpr double T0 = 1750032000.0;  // 2025-06-16T00:00:00Z
const std::string kA = "BTC/USDT:USDT";
const std::string kB = "ETH/USDT:USDT";

std::string leg(const std::string& mark, const std::string& bids = "[[99.5, 1.0], [99.0, 2.0]]",
                const std::string& asks = "[[100.5, 1.0], [101.0, 3.0]]") {
  return R"({"bids": )" + bids + R"(, "asks": )" + asks +
         R"(, "trades": [{"price": 100.0, "qty": 0.5, "is_buyer_maker": true, "ts": 1.5}], "mark": )" + mark +
         R"(, "funding": 0.0001, "htf": {}})";
}

// A history line in the recorder's format with a context symbol between the
// two legs.
std::string line(double ts, const std::string& leg_a, const std::string& leg_b = leg("50.0")) {
  return R"({"ts": )" + py_repr(ts) + R"(, "data": {")" + kA + R"(": )" + leg_a + R"(, "SOL/USDT:USDT": )" +
         leg("150.0") + R"(, ")" + kB + R"(": )" + leg_b + "}}";
}
// A record whose leg A price tells its time: 100 + seconds / 100.
double price_at(double offset) { return 100.0 + offset / 100.0; }
std::string priced(double offset) { return line(T0 + offset, leg(py_repr(price_at(offset)))); }

std::string file_name(int hour) {
  const std::string iso = ts_iso(T0 + hour * 3600.0);
  return "redede_" + iso.substr(0, 10) + "_" + iso.substr(11, 2) + ".jsonl";
}

void write_history(const TraderWorld& world, int hour, const std::vector<std::string>& lines, bool final_newline = true) {
  std::filesystem::create_directories(world.dir / "data/history");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || final_newline) text += "\n";
  }
  test::write_text(world.dir / "data/history" / file_name(hour), text);
}

struct Sample {
  double offset;   // frame time - T0
  double price_a;  // leg B is 50.0 throughout
};
double ratio(const Sample& s) { return std::log(s.price_a) - std::log(50.0); }

TEST(HistoryBootstrap, ColdStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // names made in data/history; nothing: no folder
    bool folder;
    std::string line;
  };
  const Case cases[] = {
      {"no folder", {}, false, "[BOOTSTRAP] No history dir found \u2014 cold start"},
      {"empty folder", {}, true, "[BOOTSTRAP] No JSONL files found \u2014 cold start"},
      {"no matching names", {"redede_2025.json", "other_2025.jsonl", "redede.jsonl"}, true,
       "[BOOTSTRAP] No JSONL files found \u2014 cold start"},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    CaptureSink setup;
    PairsTrader trader(make_cfg(), world.options());
    if (c.folder) std::filesystem::create_directories(world.dir / "data/history");
    for (const auto& e : c.entries) test::write_text(world.dir / "data/history" / e, priced(0) + "\n");
    trader.last_sample_ts = 5.0;
    CaptureSink out;
    trader._bootstrap_history(24);
    EXPECT_EQ(unstamped(out.lines()), std::vector<std::string>{c.line}) << c.name;
    EXPECT_TRUE(trader.ratio_history.empty()) << c.name;
    EXPECT_DOUBLE_EQ(trader.last_sample_ts, 5.0) << c.name;
  }
}

TEST(HistoryBootstrap, TheNewestFilesByName) {
  TraderWorld world;
  // Written newest first, so the folder's own order is no help.
  for (int h = 29; h >= 0; --h) write_history(world, h, {priced(h * 300.0)});
  test::write_text(world.dir / "data/history/redede_9999-12-31_23.json", priced(0) + "\n");  // not a match
  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  EXPECT_EQ(unstamped(out.lines()),
            (std::vector<std::string>{
                "[BOOTSTRAP] Parsing 24 hours of history data (approx 350MB). This may take 15-30 seconds...",
                "[BOOTSTRAP] Loaded 24 ratio samples from history"}));
  ASSERT_EQ(trader.ratio_history.size(), 24u);
  EXPECT_DOUBLE_EQ(trader.ratio_history.front(), ratio({6 * 300.0, price_at(6 * 300.0)}));
  EXPECT_DOUBLE_EQ(trader.ratio_history.back(), ratio({29 * 300.0, price_at(29 * 300.0)}));
  EXPECT_DOUBLE_EQ(trader.last_sample_ts, T0 + 29 * 300.0);

  const auto files = newest_history_files(world.dir / "data/history", 3);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), file_name(27));
  EXPECT_EQ(files[2].filename(), file_name(29));
}

TEST(HistoryBootstrap, SamplesLinesAndFiles) {
  const std::string not_a_price = line(T0 + 300.0, leg("\"abc\""));
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> files;  // lines per hourly file
    std::vector<Sample> samples;
    long count;
    std::vector<std::string> skipped;  // "Skipped file" lines, without the stamp
  };
  const Case cases[] = {
      {"one sample per 300 s",
       {{priced(0), priced(299), priced(300), priced(500), priced(600), priced(899.9), priced(900)}},
       {{0, price_at(0)}, {300, price_at(300)}, {600, price_at(600)}, {900, price_at(900)}},
       4,
       {}},
      {"3600 s across files is no gap",
       {{priced(0)}, {priced(3600)}},
       {{0, price_at(0)}, {3600, price_at(3600)}},
       2,
       {}},
      {"3601 s across files empties the history",
       {{priced(0), priced(300)}, {priced(3901)}},
       {{3901, price_at(3901)}},
       1,
       {}},
      {"gap inside a file, then on",
       {{priced(0), priced(3700), priced(4000)}},
       {{3700, price_at(3700)}, {4000, price_at(4000)}},
       2,
       {}},
      {"blank, broken and cut lines are skipped alone",
       {{priced(0), "", "   \r", "not json", priced(300).substr(0, 120), "{\"ts\": 1e999999}", priced(300)}},
       {{0, price_at(0)}, {300, price_at(300)}},
       2,
       {}},
      {"book mid without a mark, none without a book",
       {{priced(0), line(T0 + 300, leg("0.0", "[[100.0, 1.0]]", "[[102.0, 1.0]]")),
         line(T0 + 600, leg("0.0", "[]", "[[102.0, 1.0]]")), line(T0 + 700, leg("0.0"), leg("0", "[]", "[]")),
         line(T0 + 800, leg("-1.0", "[]", "[]"))}},
       {{0, price_at(0)}, {300, 101.0}},
       2,
       {}},
      {"a leg missing or a record without data gives nothing",
       {{R"({"ts": )" + py_repr(T0) + R"(, "data": {")" + kA + R"(": )" + leg("100.0") + "}}",
         R"({"ts": )" + py_repr(T0) + "}", priced(300)}},
       {{300, price_at(300)}},
       1,
       {}},
      {"numbers given as texts are read",
       {{line(T0, leg("\"100.0\"")), line(T0 + 300, leg("\"0\"", "[[\"100.0\", \"1\"]]", "[[\"104.0\", 1]]"))}},
       {{0, 100.0}, {300, 102.0}},
       2,
       {}},
      {"a record of the wrong shape ends its file only",
       {{priced(0), not_a_price, priced(600)}, {priced(900)}},
       {{0, price_at(0)}, {900, price_at(900)}},
       2,
       {"[BOOTSTRAP] Skipped file " + file_name(0) + ": could not convert string to float: 'abc' (mark of " + kA +
        ")"}},
      {"a record that is not a map ends its file",
       {{priced(0), "[1, 2, 3]", priced(600)}},
       {{0, price_at(0)}},
       1,
       {"[BOOTSTRAP] Skipped file " + file_name(0) + ": line 2 is not a map"}},
  };
  for (const auto& c : cases) {
    TraderWorld world;
    for (std::size_t h = 0; h < c.files.size(); ++h) write_history(world, static_cast<int>(h), c.files[h]);
    CaptureSink setup;
    PairsTrader trader(make_cfg(), world.options());
    CaptureSink out;
    trader._bootstrap_history(24);
    std::vector<std::string> expected_lines{
        "[BOOTSTRAP] Parsing 24 hours of history data (approx 350MB). This may take 15-30 seconds..."};
    for (const auto& s : c.skipped) expected_lines.push_back(s);
    expected_lines.push_back("[BOOTSTRAP] Loaded " + std::to_string(c.count) + " ratio samples from history");
    EXPECT_EQ(unstamped(out.lines()), expected_lines) << c.name;
    ASSERT_EQ(trader.ratio_history.size(), c.samples.size()) << c.name;
    for (std::size_t i = 0; i < c.samples.size(); ++i)
      EXPECT_DOUBLE_EQ(trader.ratio_history[i], ratio(c.samples[i])) << c.name << " sample " << i;
    EXPECT_DOUBLE_EQ(trader.last_sample_ts, T0 + c.samples.back().offset) << c.name;
  }
}

TEST(HistoryBootstrap, UnreadableFileIsSkippedWithItsError) {
  TraderWorld world;
  write_history(world, 0, {priced(0)});
  std::filesystem::create_directories(world.dir / "data/history" / file_name(1));
  write_history(world, 2, {priced(600)});
  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  const auto lines = unstamped(out.lines());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[BOOTSTRAP] Skipped file " + file_name(1) + ": [Errno 21] Is a directory: 'data/history/" +
                          file_name(1) + "'");
  EXPECT_EQ(trader.ratio_history.size(), 2u);
}

TEST(HistoryBootstrap, ErrorNamesTheLineOfItsOwnFile) {
  TraderWorld world;
  write_history(world, 0, {priced(0), priced(300), priced(600)});
  write_history(world, 1, {priced(900), "[1]"});
  const auto files = newest_history_files(world.dir / "data/history", 24);
  // One thread reads both files, one after the other.
  const auto scans = scan_history_files(files, kA, kB, 1);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_FALSE(scans[0].error);
  ASSERT_TRUE(scans[1].error);
  EXPECT_EQ(*scans[1].error, "line 2 is not a map");
}

TEST(HistoryBootstrap, RingKeepsTheNewestAndTheCountIsFull) {
  TraderWorld world;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(priced(i * 300.0));
  write_history(world, 0, lines);
  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  EXPECT_EQ(unstamped(out.lines()).back(), "[BOOTSTRAP] Loaded 300 ratio samples from history");
  ASSERT_EQ(trader.ratio_history.size(), 288u);
  EXPECT_DOUBLE_EQ(trader.ratio_history.front(), ratio({12 * 300.0, price_at(12 * 300.0)}));
}

TEST(HistoryBootstrap, FilesReadSideBySideMergeInNameOrder) {
  TraderWorld world;
  constexpr int kFiles = 16, kPerFile = 12;
  std::vector<int> hours(kFiles);
  for (int h = 0; h < kFiles; ++h) hours[h] = h;
  std::shuffle(hours.begin(), hours.end(), std::mt19937(7));
  for (int h : hours) {
    std::vector<std::string> lines;
    for (int i = 0; i < kPerFile; ++i) lines.push_back(priced((h * kPerFile + i) * 300.0));
    // Files of different sizes finish in a different order than they start.
    if (h % 3 == 0)
      for (int pad = 0; pad < 400; ++pad) lines.push_back(line(T0 + (h * kPerFile + kPerFile - 1) * 300.0 + 1, leg("1.0")));
    write_history(world, h, lines);
  }
  const auto files = newest_history_files(world.dir / "data/history", 24);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  const auto scans = scan_history_files(files, kA, kB, 8);
  for (int h = 0; h < kFiles; ++h) {
    ASSERT_FALSE(scans[h].frames.empty());
    EXPECT_DOUBLE_EQ(scans[h].frames.front().ts, T0 + h * kPerFile * 300.0) << "file " << h;
  }

  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  ASSERT_EQ(trader.ratio_history.size(), static_cast<std::size_t>(kFiles * kPerFile));
  for (int i = 0; i < kFiles * kPerFile; ++i)
    ASSERT_DOUBLE_EQ(trader.ratio_history[i], ratio({i * 300.0, price_at(i * 300.0)})) << "sample " << i;
}

TEST(HistoryBootstrap, NoPartOfARecordCountsAsARecord) {
  TraderWorld world;
  const std::string whole = priced(0);
  std::filesystem::create_directories(world.dir / "data/history");
  const auto path = world.dir / "data/history/redede_cut.jsonl";
  const auto frames_of = [&](const std::string& text) {
    test::write_text(path, text);
    const auto scan = scan_history_file(path, kA, kB);
    EXPECT_FALSE(scan.error) << *scan.error;
    return scan.frames.size();
  };
  ASSERT_EQ(frames_of(whole), 1u);
  ASSERT_EQ(frames_of(whole + "\r\n"), 1u);
  // The last line of a file being written may stop anywhere: every cut of
  // the record, one per line, the last one without a line end.
  std::string cuts;
  for (std::size_t n = 1; n < whole.size(); ++n) cuts += whole.substr(0, n) + (n + 1 < whole.size() ? "\n" : "");
  EXPECT_EQ(frames_of(cuts), 0u);
  // Damage where no price is read from still makes the line no record. The
  // last case is a leg run into the next symbol's entry through a torn
  // number: read without the damaged part, leg A would take SOL's mark.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = whole;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string a_cut = "[99.0, 2.0";
  const std::string sol_cut = "\"SOL/USDT:USDT\": {\"bids\": [[99.5, 1";
  const std::string run_into = whole.substr(0, whole.find(a_cut) + a_cut.size()) +
                               whole.substr(whole.find(sol_cut) + sol_cut.size());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"two records run together", whole + whole},
      {"a torn number in a trade", replaced("\"qty\": 0.5", "\"qty\": 0.5.5")},
      {"a torn number in another symbol's entry", replaced("\"mark\": 150.0", "\"mark\": 150..0")},
      {"a missing comma in a side", replaced("[101.0, 3.0]", "[101.0 3.0]")},
      {"a bad escape in a trade's key", replaced("\"is_buyer_maker\"", "\"is_buyer\\qmaker\"")},
      {"a leg run into the next symbol's entry", run_into},
      {"a cut record followed by a whole one", whole.substr(0, 700) + whole},
      {"trailing text", whole + " x"},
      {"an extra closing brace", whole + "}"},
      {"unbalanced inside a skipped list", whole.substr(0, whole.find("\"trades\": [") + 11) + whole.substr(whole.find("\"trades\": [") + 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.text), 0u) << c.name;
}

}  // namespace
}  // namespace orvane
