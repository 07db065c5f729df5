// The history bootstrap: which files, one sample per 300 s of frame time, the
// gap rule across files, lines that are skipped and files that are cut
// short, the merge of files read side by side, and the fast reading (only
// due lines read in full) against the full reading of every line.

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

// A whole hour and a multiple of 300, so hour 0 in file_name() starts exactly here and the offsets
// below read as seconds since the first frame. One case also replaces the printed number in place
// inside a line, so its text form matters there.
constexpr double T0 = 1750032000.0;  // 2025-06-16T00:00:00Z
// The two legs' keys inside a record's `data`. The same strings go to the readers and come back in
// error texts such as "(mark of BTC/USDT:USDT)".
const std::string kA = "BTC/USDT:USDT";
const std::string kB = "ETH/USDT:USDT";

// The arguments are pasted in as raw JSON text, not as values, so a caller can pass a quoted
// number, an empty list or a wrong shape. The default book has its mid at (99.5 + 100.5) / 2 =
// 100.0, which counts when the mark is zero.
std::string leg(const std::string& mark, const std::string& bids = "[[99.5, 1.0], [99.0, 2.0]]",
                const std::string& asks = "[[100.5, 1.0], [101.0, 3.0]]") {
  // The trade, funding and htf parts give no price. They are there so that damage outside the
  // prices can be tested, and several cases search for pieces of this exact text; a change here
  // can move or break them.
  return R"({"bids": )" + bids + R"(, "asks": )" + asks +
         R"(, "trades": [{"price": 100.0, "qty": 0.5, "is_buyer_maker": true, "ts": 1.5}], "mark": )" + mark +
         R"(, "funding": 0.0001, "htf": {}})";
}

// A history line in the recorder's format with a context symbol between the
// two legs.
std::string line(double ts, const std::string& leg_a, const std::string& leg_b = leg("50.0")) {
  // `ts` comes first and `data` second, because the fast reading decides from the leading `ts`
  // whether a line is due. The middle symbol's mark of 150.0 differs from both legs, so a price
  // taken from the wrong entry shows up in the ratio.
  return R"({"ts": )" + py_repr(ts) + R"(, "data": {")" + kA + R"(": )" + leg_a + R"(, "SOL/USDT:USDT": )" +
         leg("150.0") + R"(, ")" + kB + R"(": )" + leg_b + "}}";
}
// A record whose leg A price tells its time: 100 + seconds / 100.
double price_at(double offset) { return 100.0 + offset / 100.0; }
// The price identifies the record a sample came from: priced(300) has leg A at 103.0 and leg B at
// 50.0. A test that compares ratios therefore also proves which line was taken.
std::string priced(double offset) { return line(T0 + offset, leg(py_repr(price_at(offset)))); }

// Date and hour have a fixed width, so sorting by name sorts by time: hour 1 gives
// redede_2025-06-16_01.jsonl. The name sets just the order; the frames inside need not belong to
// that hour, and in many tests they do not.
std::string file_name(int hour) {
  const std::string iso = ts_iso(T0 + hour * 3600.0);
  return "redede_" + iso.substr(0, 10) + "_" + iso.substr(11, 2) + ".jsonl";
}

// Puts the lines where a trader built from the same world looks for them. A line may be empty or
// end in "\r"; it is written as given.
void write_history(const TraderWorld& world, int hour, const std::vector<std::string>& lines, bool final_newline = true) {
  std::filesystem::create_directories(world.dir / "data/history");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    // Every line but the last gets its line end here; the last one depends on the flag, which is
    // how a file that stops in mid-line can be made.
    if (i + 1 < lines.size() || final_newline) text += "\n";
  }
  test::write_text(world.dir / "data/history" / file_name(hour), text);
}

// An expected sample. The offset checks the time of the last sample, the price checks the ratio.
struct Sample {
  double offset;   // frame time - T0
  double price_a;  // leg B is 50.0 throughout
};
// The value the history stores, the difference of the two natural logs: leg A at 100 gives ln 100
// - ln 50, about 0.6931.
double ratio(const Sample& s) { return std::log(s.price_a) - std::log(50.0); }

// With nothing to read, the bootstrap prints a single line and leaves the trader as it was. A
// missing folder and a folder without usable names have different messages.
TEST(HistoryBootstrap, ColdStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // names made in data/history; nothing: no folder
    bool folder;
    std::string line;
  };
  // The three names in the last case fail in one way each: wrong extension, wrong prefix, and no
  // underscore after the prefix. The files themselves hold a good record, so the name alone keeps
  // them out.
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
    // A value other than zero, so that a cold start which reset the time would be noticed.
    trader.last_sample_ts = 5.0;
    // Created after the trader, so that the lines compared are those of the bootstrap and not
    // those of the construction.
    CaptureSink out;
    trader._bootstrap_history(24);
    EXPECT_EQ(unstamped(out.lines()), std::vector<std::string>{c.line}) << c.name;
    EXPECT_TRUE(trader.ratio_history.empty()) << c.name;
    EXPECT_DOUBLE_EQ(trader.last_sample_ts, 5.0) << c.name;
  }
}

// Thirty hourly files with one frame each, 300 s apart, so every file read adds exactly one sample
// and no gap arises. Reading 24 of them must leave out hours 0 to 5.
TEST(HistoryBootstrap, TheNewestFilesByName) {
  TraderWorld world;
  // Written newest first, so the folder's own order is no help.
  for (int h = 29; h >= 0; --h) write_history(world, h, {priced(h * 300.0)});
  // By name it would sort after all the others. If the missing "l" in the extension were
  // overlooked, it would push hour 6 out of the 24.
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
  // Thirty files less 24 makes hour 6 the oldest one read: offset 1800, leg A at 118.0. The newest
  // is hour 29 with offset 8700 and leg A at 187.0.
  EXPECT_DOUBLE_EQ(trader.ratio_history.front(), ratio({6 * 300.0, price_at(6 * 300.0)}));
  EXPECT_DOUBLE_EQ(trader.ratio_history.back(), ratio({29 * 300.0, price_at(29 * 300.0)}));
  EXPECT_DOUBLE_EQ(trader.last_sample_ts, T0 + 29 * 300.0);

  // The limit picks from the newest end, but the result runs from oldest to newest, which the
  // sampling across files depends on.
  const auto files = newest_history_files(world.dir / "data/history", 3);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), file_name(27));
  EXPECT_EQ(files[2].filename(), file_name(29));
}

TEST(HistoryBootstrap, SamplesLinesAndFiles) {
  // The inner quotes make the mark a JSON text. A text that holds a number is accepted, so it
  // takes one that cannot be converted to get the error.
  const std::string not_a_price = line(T0 + 300.0, leg("\"abc\""));
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> files;  // lines per hourly file
    std::vector<Sample> samples;
    // The number in the "Loaded" line. It starts again when a gap empties the history: in the 3601
    // s case two samples are dropped and the line says 1.
    long count;
    std::vector<std::string> skipped;  // "Skipped file" lines, without the stamp
  };
  // A sample needs 300 s since the last one taken: after 600, the frame at 899.9 is passed over
  // and 900 is taken. A gap must exceed 3600 s, so 3901 - 300 = 3601 clears the history and 3600
  // does not. Without a positive mark the mid of the best bid and ask counts, (100 + 102) / 2 =
  // 101; if either leg has no price, there is no sample. Broken JSON costs one line, but valid
  // JSON of the wrong shape costs the rest of its file.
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
    // The index in the table becomes the hour in the name, so the files are read in the order the
    // case lists them.
    for (std::size_t h = 0; h < c.files.size(); ++h) write_history(world, static_cast<int>(h), c.files[h]);
    CaptureSink setup;
    PairsTrader trader(make_cfg(), world.options());
    CaptureSink out;
    trader._bootstrap_history(24);
    std::vector<std::string> expected_lines{
        "[BOOTSTRAP] Parsing 24 hours of history data (approx 350MB). This may take 15-30 seconds..."};
    // Skipped files are reported between the opening line and the total, in the order of the
    // files.
    for (const auto& s : c.skipped) expected_lines.push_back(s);
    expected_lines.push_back("[BOOTSTRAP] Loaded " + std::to_string(c.count) + " ratio samples from history");
    EXPECT_EQ(unstamped(out.lines()), expected_lines) << c.name;
    // The sizes must agree before the loop indexes both. A failed ASSERT leaves the whole test, so
    // the cases after it do not run.
    ASSERT_EQ(trader.ratio_history.size(), c.samples.size()) << c.name;
    for (std::size_t i = 0; i < c.samples.size(); ++i)
      EXPECT_DOUBLE_EQ(trader.ratio_history[i], ratio(c.samples[i])) << c.name << " sample " << i;
    // Takes the last expected sample, so each case in this table needs at least one.
    EXPECT_DOUBLE_EQ(trader.last_sample_ts, T0 + c.samples.back().offset) << c.name;
  }
}

TEST(HistoryBootstrap, UnreadableFileIsSkippedWithItsError) {
  TraderWorld world;
  write_history(world, 0, {priced(0)});
  // A folder with the name of a history file passes the name filter and fails when it is read.
  // That gives an unreadable file without touching permissions.
  std::filesystem::create_directories(world.dir / "data/history" / file_name(1));
  write_history(world, 2, {priced(600)});
  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  const auto lines = unstamped(out.lines());
  ASSERT_EQ(lines.size(), 3u);
  // The path in the message is the relative one, without the world's temporary folder. The samples
  // at 0 and 600 on either side of the bad entry are both kept.
  EXPECT_EQ(lines[1], "[BOOTSTRAP] Skipped file " + file_name(1) + ": [Errno 21] Is a directory: 'data/history/" +
                          file_name(1) + "'");
  EXPECT_EQ(trader.ratio_history.size(), 2u);
}

// Line numbers start again with each file and count blank lines. The bad line is third in its own
// file but would be sixth if the count ran on from the first.
TEST(HistoryBootstrap, ErrorNamesTheLineOfItsOwnFile) {
  // The second file's error comes from the first pass ("[1]" is read in full
  // wherever it stands) in one run, from a due line read in full in the
  // other (its second `data` is not a map).
  const std::string second_data = priced(1200).substr(0, priced(1200).size() - 1) + R"(, "data": 5})";
  struct Case {
    const char* name;
    std::string bad_line;
    std::string error;
  };
  const Case cases[] = {
      {"not a map", "[1]", "line 3 is not a map"},
      {"a second data that is not a map", second_data, "data of line 3 is not a map"},
  };
  // The first file takes samples at 0, 300 and 600 and the second at 900. The line with two `data`
  // keys has ts 1200, exactly 300 s later, so the fast reading finds it due and reads it in full.
  for (const auto& c : cases) {
    TraderWorld world;
    write_history(world, 0, {priced(0), priced(300), priced(600)});
    write_history(world, 1, {priced(900), "", c.bad_line});
    const auto files = newest_history_files(world.dir / "data/history", 24);
    // One thread reads both files, one after the other.
    const auto scans = scan_history_files(files, kA, kB, 1);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_FALSE(scans[0].error) << c.name;
    // An error is stored with the scan of its file and not thrown, so the other file's result
    // stays usable.
    ASSERT_TRUE(scans[1].error) << c.name;
    EXPECT_EQ(*scans[1].error, c.error) << c.name;
    const HistoryRead fast = read_history_files(files, kA, kB, 1);
    ASSERT_EQ(fast.errors.size(), 2u);
    EXPECT_FALSE(fast.errors[0]) << c.name;
    ASSERT_TRUE(fast.errors[1]) << c.name;
    EXPECT_EQ(*fast.errors[1], c.error) << c.name;
    // The sample at 900, taken before the bad line, stays: an error ends its file but does not
    // undo what was read.
    EXPECT_EQ(fast.ratios.size(), 4u) << c.name;
  }
}

// All 300 frames become samples, but the history holds 288, one day at 300 s each. The twelve
// oldest fall out, so index 12 is the front, while the logged count still includes them.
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

// With 16 files of 12 samples the total is 192, below the 288 the trader keeps, so nothing drops
// out of the ring and every position can be checked.
TEST(HistoryBootstrap, FilesReadSideBySideMergeInNameOrder) {
  TraderWorld world;
  constexpr int kFiles = 16, kPerFile = 12;
  std::vector<int> hours(kFiles);
  for (int h = 0; h < kFiles; ++h) hours[h] = h;
  // A fixed seed keeps the write order the same from run to run while making it differ from the
  // name order.
  std::shuffle(hours.begin(), hours.end(), std::mt19937(7));
  for (int h : hours) {
    // The numbering runs on across files, so the first record of each file is 300 s after the last
    // sample of the one before. A file merged out of place would put wrong ratios at known
    // positions.
    std::vector<std::string> lines;
    for (int i = 0; i < kPerFile; ++i) lines.push_back(priced((h * kPerFile + i) * 300.0));
    // Files of different sizes finish in a different order than they start.
    if (h % 3 == 0)
      for (int pad = 0; pad < 400; ++pad) lines.push_back(line(T0 + (h * kPerFile + kPerFile - 1) * 300.0 + 1, leg("1.0")));
    write_history(world, h, lines);
  }
  const auto files = newest_history_files(world.dir / "data/history", 24);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  // Whichever thread finishes first, scans[h] must belong to files[h]. The first frame time of
  // each file shows it.
  const auto scans = scan_history_files(files, kA, kB, 8);
  for (int h = 0; h < kFiles; ++h) {
    ASSERT_FALSE(scans[h].frames.empty());
    EXPECT_DOUBLE_EQ(scans[h].frames.front().ts, T0 + h * kPerFile * 300.0) << "file " << h;
  }
  // The padding lines are 1 s after a sample and so never due; one taken by mistake would show as
  // leg A at 1.0. The next file starts 299 s after the padding but 300 s after the last sample, so
  // the interval has to run from the sample.
  const HistoryRead fast = read_history_files(files, kA, kB, 8);
  ASSERT_EQ(fast.ratios.size(), static_cast<std::size_t>(kFiles * kPerFile));
  for (int i = 0; i < kFiles * kPerFile; ++i)
    ASSERT_DOUBLE_EQ(fast.ratios[i], ratio({i * 300.0, price_at(i * 300.0)})) << "sample " << i;

  CaptureSink setup;
  PairsTrader trader(make_cfg(), world.options());
  CaptureSink out;
  trader._bootstrap_history(24);
  ASSERT_EQ(trader.ratio_history.size(), static_cast<std::size_t>(kFiles * kPerFile));
  for (int i = 0; i < kFiles * kPerFile; ++i)
    ASSERT_DOUBLE_EQ(trader.ratio_history[i], ratio({i * 300.0, price_at(i * 300.0)})) << "sample " << i;
}

// A damaged line must yield no frame and no error: it is skipped alone. Both readings are checked
// on each text.
TEST(HistoryBootstrap, NoPartOfARecordCountsAsARecord) {
  TraderWorld world;
  const std::string whole = priced(0);
  std::filesystem::create_directories(world.dir / "data/history");
  const auto path = world.dir / "data/history/redede_cut.jsonl";
  // Frames of the full reading; samples of the fast one, where every line
  // here is due (none has been taken yet) and so read in full.
  const auto frames_of = [&](const std::string& text) {
    test::write_text(path, text);
    const auto scan = scan_history_file(path, kA, kB);
    // The streamed message is evaluated only when the check fails, so the error is dereferenced
    // just when there is one.
    EXPECT_FALSE(scan.error) << *scan.error;
    const HistoryRead fast = read_history_files({path}, kA, kB, 1);
    EXPECT_FALSE(fast.errors.at(0)) << *fast.errors.at(0);
    // The fast reading gives samples and not frames. With one record in the text at most one
    // sample can come of it, hence the minimum with 1.
    EXPECT_EQ(fast.ratios.size(), std::min<std::size_t>(scan.frames.size(), 1)) << text.substr(0, 200);
    return scan.frames.size();
  };
  // The undamaged record counts, without a line end and with CRLF. Without these two checks, a
  // reader that rejected everything would pass the rest of the test.
  ASSERT_EQ(frames_of(whole), 1u);
  ASSERT_EQ(frames_of(whole + "\r\n"), 1u);
  // The last line of a file being written may stop anywhere: every cut of
  // the record, one per line, the last one without a line end.
  std::string cuts;
  // The longest cut lacks just the final brace, so even a record with every price present is
  // refused until it is closed.
  for (std::size_t n = 1; n < whole.size(); ++n) cuts += whole.substr(0, n) + (n + 1 < whole.size() ? "\n" : "");
  EXPECT_EQ(frames_of(cuts), 0u);
  // Damage where no price is read from still makes the line no record. The
  // last case is a leg run into the next symbol's entry through a torn
  // number: read without the damaged part, leg A would take SOL's mark.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    // Works on a copy, so `whole` stays intact for the other cases. If the text is not found, the
    // check reports it and replace() then throws, so no case runs undamaged by accident.
    std::string text = whole;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string a_cut = "[99.0, 2.0";
  const std::string sol_cut = "\"SOL/USDT:USDT\": {\"bids\": [[99.5, 1";
  // The join turns leg A's second bid size into "2.0.0", and leg A then continues with SOL's asks
  // and its mark of 150.0. The brackets still balance, so the torn number is the one sign of
  // damage.
  const std::string run_into = whole.substr(0, whole.find(a_cut) + a_cut.size()) +
                               whole.substr(whole.find(sol_cut) + sol_cut.size());
  struct Case {
    const char* name;
    std::string text;
  };
  // Most of the damage sits away from the legs' marks, so a reader that just searched for prices
  // would accept these lines. The last case drops the opening brace of the trade, inside a list
  // whose content is otherwise not needed.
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


// The fast reading of files on disk (on one thread and on several) and of
// the same texts in memory, and the full reading of every line.
struct Readings {
  HistoryRead files_one_thread;
  HistoryRead files_threads;
  HistoryRead texts;
  // The reference: every line is parsed and the samples are picked afterwards. The other three
  // results are compared with it.
  HistoryRead full;
};

// Text h is written as the file of hour h, so name order equals the order of `texts` and the error
// lists of all four readings line up by index.
Readings read_all_ways(const std::vector<std::string>& texts) {
  TraderWorld world;
  std::filesystem::create_directories(world.dir / "data/history");
  for (std::size_t h = 0; h < texts.size(); ++h)
    test::write_text(world.dir / "data/history" / file_name(static_cast<int>(h)), texts[h]);
  // A limit of 0 means no limit here: the expected samples need every file that was written.
  const auto files = newest_history_files(world.dir / "data/history", 0);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return {read_history_files(files, kA, kB, 1), read_history_files(files, kA, kB, 4),
          read_history_texts(views, kA, kB), sample_history(scan_history_files(files, kA, kB, 1))};
}

// Exact equality on purpose, without the tolerance used against hand-written values: both readings
// must parse the same digits to the same doubles and word their errors alike.
void expect_same(const HistoryRead& x, const HistoryRead& y, const std::string& what) {
  EXPECT_EQ(x.ratios, y.ratios) << what;
  EXPECT_EQ(x.cleared, y.cleared) << what;
  EXPECT_EQ(x.last_ts, y.last_ts) << what;
  EXPECT_EQ(x.errors, y.errors) << what;
}

// Compares a reading with values worked out by hand. `errors` has one entry per file, empty where
// the file was read to its end. The ASSERT leaves just this helper, so the caller's other
// comparisons still run.
void expect_read(const HistoryRead& read, const std::vector<Sample>& samples, bool cleared,
                 const std::vector<std::optional<std::string>>& errors, const std::string& what) {
  ASSERT_EQ(read.ratios.size(), samples.size()) << what;
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_DOUBLE_EQ(read.ratios[i], ratio(samples[i])) << what << " sample " << i;
  EXPECT_EQ(read.cleared, cleared) << what;
  // Without a sample the last time stays 0.0; otherwise it is the frame time of the last sample,
  // not of the last line read.
  EXPECT_EQ(read.last_ts, samples.empty() ? 0.0 : T0 + samples.back().offset) << what;
  EXPECT_EQ(read.errors, errors) << what;
}

// Every line gets a line end. A case that needs a cut last line appends it to the result.
std::string file_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The same record with its top-level keys the other way round.
std::string ts_last(double offset) {
  // With `data` in front, the start of the line does not tell its time, so the fast reading cannot
  // pass it over without parsing it.
  return R"({"data": {")" + kA + R"(": )" + leg(py_repr(price_at(offset))) + R"(, ")" + kB + R"(": )" + leg("50.0") +
         R"(}, "ts": )" + py_repr(T0 + offset) + "}";
}

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The fast reading may skip work but not change the outcome. Each case states the right result
// once, and all readings have to reach it.
TEST(HistoryBootstrap, FastReadingTakesTheSamplesOfTheFullOne) {
  using Errors = std::vector<std::optional<std::string>>;
  // The times are 100 and then 300. If the first key counted, the line would come too soon after
  // the sample at 0 and be passed over.
  const std::string two_ts = with(priced(300), "{\"ts\": ", "{\"ts\": " + py_repr(T0 + 100) + ", \"ts\": ");
  // The byte 0xFF cannot occur in UTF-8. The record is at 100 s, not due, which shows that the
  // encoding is checked on lines that are passed over as well.
  const std::string not_utf8 = with(priced(100), "is_buyer_maker", "is_buyer\xff" "maker");
  // Torn writes: a line's start run into a later part of it. The first is no
  // JSON; the second still is (another symbol's entry lost its middle).
  const std::string torn = priced(300).substr(0, 250) + priced(300).substr(450);
  // Dropping characters 300 to 449 joins the quote before SOL's "asks" to the end of its "htf"
  // key, so SOL keeps its bids and an empty map and both legs stay whole. The positions depend on
  // the exact text of line() and leg(); a change there moves the cut.
  const std::string torn_whole = priced(300).substr(0, 300) + priced(300).substr(450);
  struct Case {
    const char* name;
    std::vector<std::string> files;  // whole texts
    std::vector<Sample> samples;
    bool cleared;
    Errors errors;
  };
  // Only a sample that is taken moves the 300 s clock. After a cut, torn or priceless line at 300
  // the next good one is taken at once, at 301, 320 or 302. In the gap case 3901 starts anew, 4000
  // is 99 s later and passed over, and 4201 is taken. Errors found between samples end the file
  // here when the fast reading has to look at the line anyway, because of its encoding or because
  // its `ts` is not in front.
  const Case cases[] = {
      {"299.9 s after the last sample is passed over, 300.0 s is a sample",
       {file_text({priced(0), priced(299.9), priced(300), priced(599.9), priced(600)})},
       {{0, price_at(0)}, {300, price_at(300)}, {600, price_at(600)}},
       false,
       {std::nullopt}},
      {"a cut candidate, then a whole one",
       {file_text({priced(0), priced(300).substr(0, 400), priced(301)})},
       {{0, price_at(0)}, {301, price_at(301)}},
       false,
       {std::nullopt}},
      {"a torn candidate and two records run together, then a whole one",
       {file_text({priced(0), torn, priced(300) + priced(310), priced(320)})},
       {{0, price_at(0)}, {320, price_at(320)}},
       false,
       {std::nullopt}},
      {"a torn line that is still one record",
       {file_text({priced(0), torn_whole})},
       {{0, price_at(0)}, {300, price_at(300)}},
       false,
       {std::nullopt}},
      {"a candidate without a price, then a priced one",
       {file_text({priced(0), line(T0 + 300, leg("0.0", "[]", "[]")), priced(302)})},
       {{0, price_at(0)}, {302, price_at(302)}},
       false,
       {std::nullopt}},
      {"lines whose ts is not first are read in full",
       {file_text({priced(0), ts_last(100), ts_last(300), ts_last(400), priced(600)})},
       {{0, price_at(0)}, {300, price_at(300)}, {600, price_at(600)}},
       false,
       {std::nullopt}},
      {"a record of the wrong shape whose ts is not first ends its file between samples too",
       {file_text({priced(0), with(ts_last(100), "\"mark\": " + py_repr(price_at(100)), "\"mark\": \"abc\""),
                   priced(300)}),
        file_text({priced(600)})},
       {{0, price_at(0)}, {600, price_at(600)}},
       false,
       {"could not convert string to float: 'abc' (mark of " + kA + ")", std::nullopt}},
      {"two ts keys before data: the last one counts",
       {file_text({priced(0), two_ts})},
       {{0, price_at(0)}, {300, price_at(300)}},
       false,
       {std::nullopt}},
      {"ts as a text, as a whole number and with an exponent",
       {file_text({line(T0, leg(py_repr(price_at(0)))).replace(7, py_repr(T0).size(), "\"" + py_repr(T0) + "\""),
                   with(priced(300), py_repr(T0 + 300), "1750032300"), with(priced(600), py_repr(T0 + 600), "1.7500326e9")})},
       {{0, price_at(0)}, {300, price_at(300)}, {600, price_at(600)}},
       false,
       {std::nullopt}},
      {"white space before and inside the leading part, a CRLF line end",
       {file_text({priced(0), " \t{ \"ts\" :" + priced(300).substr(6), with(priced(600), ", \"data\": {", " ,\"data\":{") + "\r"})},
       {{0, price_at(0)}, {300, price_at(300)}, {600, price_at(600)}},
       false,
       {std::nullopt}},
      {"3600 s across a file border is no gap",
       {file_text({priced(0)}), file_text({priced(3600)})},
       {{0, price_at(0)}, {3600, price_at(3600)}},
       false,
       {std::nullopt, std::nullopt}},
      {"3601 s across a file border empties the history",
       {file_text({priced(0), priced(300)}), file_text({priced(3901), priced(4000), priced(4201)})},
       {{3901, price_at(3901)}, {4201, price_at(4201)}},
       true,
       {std::nullopt, std::nullopt}},
      {"a cut last line without a line end, then the next file",
       {file_text({priced(0)}) + priced(300).substr(0, 500), file_text({priced(301)})},
       {{0, price_at(0)}, {301, price_at(301)}},
       false,
       {std::nullopt, std::nullopt}},
      {"bytes that are not UTF-8 end the file between samples too",
       {file_text({priced(0), not_utf8, priced(300)}), file_text({priced(600)})},
       {{0, price_at(0)}, {600, price_at(600)}},
       false,
       {"'utf-8' codec can't decode line 2", std::nullopt}},
      {"a record of the wrong shape as a candidate ends its file",
       {file_text({priced(0), line(T0 + 300, "[]"), priced(600)}), file_text({priced(900)})},
       {{0, price_at(0)}, {900, price_at(900)}},
       false,
       {"entry of " + kA + " is not a map", std::nullopt}},
  };
  for (const auto& c : cases) {
    const Readings r = read_all_ways(c.files);
    // The full reading is checked against the table first, then the fast ones against it. A
    // failure in this line alone points to the table or the full parser, one below it to the
    // shortcut or the threads.
    expect_read(r.full, c.samples, c.cleared, c.errors, std::string(c.name) + " (full reading)");
    expect_same(r.files_one_thread, r.full, std::string(c.name) + " (files, one thread)");
    expect_same(r.files_threads, r.full, std::string(c.name) + " (files, four threads)");
    expect_same(r.texts, r.full, std::string(c.name) + " (texts)");
  }
}

// Records the recorder never writes, less than 300 s after the last sample by
// their leading ts: the fast reading passes them over unread, where the full
// one lets them end their file (or, with a second ts after data, takes the
// sample by that one). Due, they fare the same in both.
TEST(HistoryBootstrap, RecordsNeverWrittenBetweenSamplesAreNotRead) {
  using Errors = std::vector<std::optional<std::string>>;
  // Removes the closing brace and adds another `ts` behind `data`. The price still follows the
  // first time, so a sample shows both which time was used and which record it came from.
  const auto second_ts = [](double first, double second) {
    const std::string text = priced(first);
    return text.substr(0, text.size() - 1) + R"(, "ts": )" + py_repr(T0 + second) + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // one file
    // `fast` and `full` differ exactly where the odd record is not due; they are the accepted
    // limit of the shortcut, stated so that a change in it is noticed.
    std::vector<Sample> fast;
    std::vector<Sample> full;
    std::optional<std::string> full_error;
    bool due;  // the odd record is due: both readings agree
  };
  // With times 100 and then 300, the fast reading sees 100, passes on and takes 400. The full one
  // takes 300 with leg A at 101.0, and 400 is then too soon. When the leading time is 300 the line
  // is due and read in full, so both use 350, and 650 is the next sample.
  const Case cases[] = {
      {"a mark that is a text",
       {priced(0), line(T0 + 100, leg("\"abc\"")), priced(300)},
       {{0, price_at(0)}, {300, price_at(300)}},
       {{0, price_at(0)}},
       "could not convert string to float: 'abc' (mark of " + kA + ")",
       false},
      {"a leg that is not a map",
       {priced(0), line(T0 + 100, leg("1.0"), "7"), priced(300)},
       {{0, price_at(0)}, {300, price_at(300)}},
       {{0, price_at(0)}},
       "entry of " + kB + " is not a map",
       false},
      {"a second ts after data",
       {priced(0), second_ts(100, 300), priced(400)},
       {{0, price_at(0)}, {400, price_at(400)}},
       {{0, price_at(0)}, {300, price_at(100)}},
       std::nullopt,
       false},
      {"a mark that is a text, due",
       {priced(0), line(T0 + 300, leg("\"abc\"")), priced(600)},
       {{0, price_at(0)}},
       {{0, price_at(0)}},
       "could not convert string to float: 'abc' (mark of " + kA + ")",
       true},
      {"a second ts after data, due",
       {priced(0), second_ts(300, 350), priced(650)},
       {{0, price_at(0)}, {350, price_at(300)}, {650, price_at(650)}},
       {{0, price_at(0)}, {350, price_at(300)}, {650, price_at(650)}},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    const Readings r = read_all_ways({file_text(c.lines)});
    expect_read(r.full, c.full, false, Errors{c.full_error}, std::string(c.name) + " (full reading)");
    // An error is expected from the fast reading just when the record is due, since a line passed
    // over cannot report one.
    expect_read(r.texts, c.fast, false, Errors{c.due ? c.full_error : std::nullopt},
                std::string(c.name) + " (fast reading)");
    // The threaded reading from disk must make the same choices as the one from memory, including
    // which records it passes over.
    expect_same(r.files_threads, r.texts, std::string(c.name) + " (files)");
  }
}

}  // namespace
}  // namespace orvane
