// The history writer: hourly files, appending, pruning, failures.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "infrastructure/tee_logger.hpp"
#include "market_data/history_recorder.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

const std::string BTC = "BTC/USDT:USDT";

// Seconds since the epoch of a UTC time.
double utc(int y, int mo, int d, int h, int mi, double s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<double>(::timegm(&tm)) + s;
}

Frame frame_at(double ts) {
  Frame f(ts);
  SymbolRecord r;
  r.book.bids = {{100.0, 1.0}};
  r.book.asks = {{101.0, 2.0}};
  r.book.mid = 100.5;
  f.data.emplace_back(BTC, r);
  return f;
}

std::string line_of(const Frame& f) {
  std::string line;
  append_history_line(line, f);
  return line + "\n";
}

void set_mtime(const fs::path& p, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

struct History {
  explicit History(bool cli_mode = false) : rec(dir.path() / "data", cli_mode, [this] { return now; }) {}

  fs::path file(const std::string& hour) const { return rec.history_dir / ("redede_" + hour + ".jsonl"); }
  // File name -> content, for every file of the history folder.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(rec.history_dir))
      out[e.path().filename().string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
    return out;
  }
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> found;
    for (const auto& l : out.lines())
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

  test::TempDir dir;
  test::CaptureSink out;
  double now = utc(2025, 6, 15, 12, 0, 0);
  Recorder rec;
};

TEST(History, ConstructorMakesTheFolderAndOpensNothing) {
  History h;
  EXPECT_TRUE(fs::is_directory(h.dir.path() / "data" / "history"));
  EXPECT_TRUE(h.rec.current_hour.empty());
  EXPECT_TRUE(h.rec.current_file().empty());
  EXPECT_TRUE(h.files().empty());
}

// Frames go to the file of their UTC hour, in the order written.
TEST(History, OneFilePerUtcHour) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::map<std::string, std::vector<double>> files;  // file -> frame times in it
    std::string open_hour;                             // after the last write
  };
  const Case cases[] = {
      {"the last tenth of an hour and the next hour's first instant",
       {utc(2025, 1, 31, 10, 59, 59.9), utc(2025, 1, 31, 11, 0, 0.0)},
       {{"redede_2025-01-31_10.jsonl", {utc(2025, 1, 31, 10, 59, 59.9)}},
        {"redede_2025-01-31_11.jsonl", {utc(2025, 1, 31, 11, 0, 0.0)}}},
       "2025-01-31_11"},
      {"one hour's frames in one file",
       {utc(2025, 1, 31, 7, 0, 0), utc(2025, 1, 31, 7, 30, 0), utc(2025, 1, 31, 7, 59, 59.999)},
       {{"redede_2025-01-31_07.jsonl",
         {utc(2025, 1, 31, 7, 0, 0), utc(2025, 1, 31, 7, 30, 0), utc(2025, 1, 31, 7, 59, 59.999)}}},
       "2025-01-31_07"},
      {"the same hour of the day on the next day",
       {utc(2025, 1, 31, 7, 0, 5), utc(2025, 2, 1, 7, 0, 5)},
       {{"redede_2025-01-31_07.jsonl", {utc(2025, 1, 31, 7, 0, 5)}},
        {"redede_2025-02-01_07.jsonl", {utc(2025, 2, 1, 7, 0, 5)}}},
       "2025-02-01_07"},
      {"a clock stepped back appends to the earlier hour's file",
       {utc(2025, 1, 31, 11, 30, 0), utc(2025, 1, 31, 10, 30, 0), utc(2025, 1, 31, 11, 40, 0)},
       {{"redede_2025-01-31_10.jsonl", {utc(2025, 1, 31, 10, 30, 0)}},
        {"redede_2025-01-31_11.jsonl", {utc(2025, 1, 31, 11, 30, 0), utc(2025, 1, 31, 11, 40, 0)}}},
       "2025-01-31_11"},
      {"across a year's end",
       {utc(2024, 12, 31, 23, 59, 59.5), utc(2025, 1, 1, 0, 0, 0.5)},
       {{"redede_2024-12-31_23.jsonl", {utc(2024, 12, 31, 23, 59, 59.5)}},
        {"redede_2025-01-01_00.jsonl", {utc(2025, 1, 1, 0, 0, 0.5)}}},
       "2025-01-01_00"},
  };
  for (const auto& c : cases) {
    History h;
    for (const double t : c.times) h.rec.write(frame_at(t));
    std::map<std::string, std::string> expected;
    for (const auto& [name, times] : c.files)
      for (const double t : times) expected[name] += line_of(frame_at(t));
    EXPECT_EQ(h.files(), expected) << c.name;
    EXPECT_EQ(h.rec.current_hour, c.open_hour) << c.name;
    EXPECT_EQ(h.rec.current_file(), h.file(c.open_hour)) << c.name;
    EXPECT_TRUE(h.out.lines().empty()) << c.name << ": " << h.out.text();
  }
}

// A file of the same hour from an earlier run is continued, never
// truncated; one that a killed process left mid-line gets the new record on
// a line of its own.
TEST(History, AppendsToAnExistingFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string separator;
  };
  const Case cases[] = {
      {"whole lines", "{\"ts\": 1.0}\n{\"ts\": 2.0}\n", ""},
      {"ends mid-line", "{\"ts\": 1.0}\n{\"ts\": 2.0, \"da", "\n"},
  };
  for (const auto& c : cases) {
    History h;
    fs::create_directories(h.rec.history_dir);
    write_text(h.file("2025-06-15_12"), c.before);
    const Frame f = frame_at(utc(2025, 6, 15, 12, 0, 1));
    h.rec.write(f);
    h.rec.write(f);
    EXPECT_EQ(read_text(h.file("2025-06-15_12")), c.before + c.separator + line_of(f) + line_of(f)) << c.name;
  }
}

// Pruning judges the modification time alone against now - 1209600 s
// (strictly older goes), touches only "redede_*.jsonl" names, and runs when
// a file is opened: at the first write and at every new hour.
TEST(History, PruningByModificationTime) {
  struct File {
    const char* name;
    double age;  // seconds before now
  };
  const File files[] = {
      {"redede_2025-05-01_00.jsonl", 1209601.0},     {"redede_2025-05-01_01.jsonl", 1209600.0},
      {"redede_2025-05-01_02.jsonl", 1209600.001},   {"redede_2099-01-01_00.jsonl", 1209601.0},
      {"redede_2025-06-15_11.jsonl", 10.0},          {"other_2025-05-01_00.jsonl", 9e6},
      {"redede_2025-05-01_00.json", 9e6},            {"redede_2025-05-01_00.jsonl.bak", 9e6},
      {"REDEDE_2025-05-01_00.jsonl", 9e6},           {"notes.txt", 9e6},
  };
  struct Case {
    bool cli_mode;
    std::vector<std::string> pruned;
  };
  const Case cases[] = {
      {false, {"redede_2025-05-01_00.jsonl", "redede_2025-05-01_02.jsonl", "redede_2099-01-01_00.jsonl"}},
      {true, {}},
  };
  for (const auto& c : cases) {
    History h(c.cli_mode);
    for (const auto& f : files) {
      write_text(h.rec.history_dir / f.name, "x\n");
      set_mtime(h.rec.history_dir / f.name, h.now - f.age);
    }
    h.rec.write(frame_at(h.now));

    std::vector<std::string> left;
    for (const auto& [name, content] : h.files()) left.push_back(name);
    std::vector<std::string> expected = {"redede_2025-06-15_12.jsonl"};
    for (const auto& f : files)
      if (std::find(c.pruned.begin(), c.pruned.end(), f.name) == c.pruned.end()) expected.push_back(f.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << c.cli_mode;

    std::vector<std::string> lines;
    for (const auto& name : c.pruned) lines.push_back("[2025-06-15T12:00:00Z] Pruned old history file: " + name);
    auto printed = h.lines_with("Pruned");
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, lines) << c.cli_mode;
  }
}

TEST(History, PrunesOncePerOpenedFile) {
  History h;
  const auto old_file = h.rec.history_dir / "redede_2025-01-01_00.jsonl";
  h.rec.write(frame_at(utc(2025, 6, 15, 12, 10, 0)));
  write_text(old_file, "x\n");
  set_mtime(old_file, h.now - 2e6);
  h.rec.write(frame_at(utc(2025, 6, 15, 12, 20, 0)));  // same hour: no pruning
  EXPECT_TRUE(fs::exists(old_file));
  h.rec.write(frame_at(utc(2025, 6, 15, 13, 0, 0)));  // a new hour prunes
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(h.lines_with("Pruned").size(), 1u);
}

// A pruning failure ends that pass with one line; recording goes on.
TEST(History, PruningFailureIsReportedAndRecordingGoesOn) {
  History h;
  const auto dangling = h.rec.history_dir / "redede_2025-01-01_05.jsonl";
  fs::create_symlink(h.rec.history_dir / "gone", dangling);
  const Frame f = frame_at(h.now);
  h.rec.write(f);
  EXPECT_EQ(h.lines_with("Error pruning history"),
            std::vector<std::string>{"[2025-06-15T12:00:00Z] Error pruning history: [Errno 2] No such file or directory: '" +
                                     dangling.string() + "'"});
  EXPECT_EQ(read_text(h.file("2025-06-15_12")), line_of(f));
}

// The hour counts as current only once its file is open: a file that
// cannot be opened is tried again by the next write of the same hour.
TEST(History, FailedOpenIsRetriedByTheNextWrite) {
  History h;
  const Frame first = frame_at(utc(2025, 6, 15, 12, 0, 1));
  const Frame second = frame_at(utc(2025, 6, 15, 12, 0, 2));
  const auto path = h.file("2025-06-15_12");
  fs::create_directories(path);  // a folder where the file should be
  h.rec.write(first);
  EXPECT_EQ(h.lines_with("Recorder Error"),
            std::vector<std::string>{"[2025-06-15T12:00:00Z] Recorder Error: [Errno 21] Is a directory: '" +
                                     path.string() + "'"});
  EXPECT_TRUE(h.rec.current_hour.empty());

  fs::remove(path);
  h.rec.write(second);
  EXPECT_EQ(read_text(path), line_of(second));
  EXPECT_EQ(h.rec.current_hour, "2025-06-15_12");
  EXPECT_EQ(h.lines_with("Recorder Error").size(), 1u);
}

// A write that fails part-way leaves a broken line; the next record begins
// on a line of its own, so only the failed frame is lost.
TEST(History, FailedWriteDoesNotSpoilTheNextRecord) {
  History h;
  const Frame first = frame_at(utc(2025, 6, 15, 12, 0, 1));
  const Frame failed = frame_at(utc(2025, 6, 15, 12, 0, 2));
  const Frame third = frame_at(utc(2025, 6, 15, 12, 0, 3));
  const auto path = h.file("2025-06-15_12");
  h.rec.write(first);

  // The file may grow by 20 bytes only: the next line is cut there.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(fs::file_size(path) + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  h.rec.write(failed);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(h.lines_with("Recorder Error"),
            std::vector<std::string>{"[2025-06-15T12:00:00Z] Recorder Error: [Errno 27] File too large"});
  h.rec.write(third);
  const std::string broken = line_of(failed).substr(0, 20);
  EXPECT_EQ(read_text(path), line_of(first) + broken + "\n" + line_of(third));
}

TEST(History, HourNames) {
  struct Case {
    double ts;
    const char* hour;
  };
  const Case cases[] = {
      {0.0, "1970-01-01_00"},
      {utc(2025, 1, 31, 7, 59, 59.999999), "2025-01-31_07"},
      {utc(2025, 1, 31, 8, 0, 0), "2025-01-31_08"},
      {utc(2024, 2, 29, 23, 0, 0), "2024-02-29_23"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_hour(c.ts), c.hour) << c.ts;
  EXPECT_THROW(history_hour(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
