// The diagnostics logger: the record format (against records made by
// Python's zlib and base64, the form the support tools read), blank writes,
// the log channel, file failures, file mode, and whole lines when several
// threads write at once.

#include "infrastructure/diagnostics_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "infrastructure/tee_logger.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::read_text;
using test::TempDir;

constexpr double kWall = 1750000000.0;  // 2025-06-15T15:06:40Z

class Channel final : public LogChannel {
 public:
  void put_nowait(std::string_view item) override {
    if (broken) throw std::runtime_error("channel closed");
    std::lock_guard lock(mutex_);
    items.emplace_back(item);
  }
  bool broken = false;
  std::vector<std::string> items;

 private:
  std::mutex mutex_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the file ends with a line end";
  return lines;
}

TEST(DiagnosticsRecord, MatchesZlibLevelSixInStandardBase64) {
  struct Case {
    const char* text;
    const char* line;  // made with Python: base64.b64encode(zlib.compress(plain, 6))
  };
  const Case cases[] = {
      {"hello", "eJyLNjIwMtU1MNM1NA0xNLUyMLMyMYiKVchIzcnJBwBb5Qcu"},
      {"Z\u00fcrich \u2665 line one\nline two",
       "eJyLNjIwMtU1MNM1NA0xNLUyMLMyMYiKVYg6vKcoMzlD4dHMpQo5mXmpCvl5qVxgRkl5PgCTXBEv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_diagnostics_record(c.text, kWall), c.line) << c.text;
    EXPECT_EQ(decode_diagnostics_record(std::string(c.line) + "\r\n"), std::string("[2025-06-15T15:06:40Z] ") + c.text);
  }
}

TEST(DiagnosticsRecord, DecoderRefusesWhatIsNotARecord) {
  const char* bad[] = {"not base64!", "eJyLNjIw", "aGVsbG8=", "eJyLNjIwMtU1MNM1NA0xNLUyMLMyMYiKVchIzcnJBwBb5Qcu=="};
  for (const char* line : bad) EXPECT_THROW(decode_diagnostics_record(line), std::invalid_argument) << line;
}

// Every write reaches the console unchanged; a write that is not blank also
// becomes one channel item and one record, in order.
TEST(ObfuscatedLogger, WritesGoThreeWays) {
  TempDir dir;
  const std::string path = (dir / "system.orvanelog").string();
  VirtualClock clock(kWall);
  CaptureSink console;
  auto channel = std::make_shared<Channel>();
  ObfuscatedLogger logger(path, channel, clock);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing until the first record

  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"[2025-06-15T15:06:40Z] [PAIRS ENTRY] Long Spread", false},
      {"\n", true},
      {"", true},
      {" \t\r\n", true},
      {"\u3000\u00a0\u2028", true},  // Unicode spaces are blank too
      {"  padded  ", false},
      {"\u200b", false},  // a zero-width space is not white space
      {"Traceback:\n  one\n  two\n", false},
      {"Z\u00fcrich \u2665", false},
  };
  std::vector<std::string> expected_items;
  for (const auto& c : cases) {
    logger.write(c.text);
    if (!c.blank) expected_items.push_back(c.text);
    clock.step_wall(1.0);
  }
  std::vector<std::string> console_writes;
  for (const auto& c : cases) console_writes.push_back(c.text);
  EXPECT_EQ(console.writes(), console_writes);
  EXPECT_EQ(channel->items, expected_items);

  const auto records = decode_diagnostics_log(read_text(path));
  ASSERT_EQ(records.size(), expected_items.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].blank) continue;
    EXPECT_EQ(records[k++], "[" + ts_iso(kWall + static_cast<double>(i)) + "] " + cases[i].text);
  }
  EXPECT_EQ(lines_of(read_text(path)).size(), records.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A logger without a channel, a channel that fails, a file that cannot be
// written: each target is served regardless of the others, and a second run
// appends to the same file.
TEST(ObfuscatedLogger, FailuresStayWithTheirTarget) {
  TempDir dir;
  const std::string path = (dir / "system.orvanelog").string();
  CaptureSink console;
  {
    ObfuscatedLogger first(path);
    first.write("first run");
  }
  {
    auto broken = std::make_shared<Channel>();
    broken->broken = true;
    ObfuscatedLogger second(path, broken);
    second.write("second run");
  }
  auto records = decode_diagnostics_log(read_text(path));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("] first run"), std::string::npos);
  EXPECT_NE(records[1].find("] second run"), std::string::npos);

  // No file can be made there: the console and the channel still get it.
  auto channel = std::make_shared<Channel>();
  ObfuscatedLogger nowhere((dir / "missing-folder" / "system.orvanelog").string(), channel);
  nowhere.write("still shown");
  EXPECT_EQ(channel->items, std::vector<std::string>{"still shown"});
  EXPECT_EQ(console.writes().back(), "still shown");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

// Writers on several threads: every record is a whole line that decodes,
// long ones included (beyond what a pipe writes at once), none lost.
TEST(ObfuscatedLogger, WholeLinesUnderConcurrency) {
  TempDir dir;
  const std::string path = (dir / "system.orvanelog").string();
  class Null final : public OutputSink {
   public:
    void write(std::string_view) override {}
    void flush() override {}
  } null;
  OutputSink* prev = &out();
  set_out(null);
  std::set<std::string> written;
  {
    ObfuscatedLogger logger(path);
    constexpr int kThreads = 8, kWrites = 150;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          // Every fifth text is long and varied, so it compresses to many
          // kilobytes.
          std::string text = "thread " + std::to_string(t) + " write " + std::to_string(i);
          if (i % 5 == 0)
            for (int k = 0; k < 3000; ++k) text += static_cast<char>('!' + (k * 7919 + t * 31 + i) % 90);
          logger.write(text);
          logger.write("\n");
          std::lock_guard lock(mutex);
          written.insert(text);
        }
      });
    for (auto& th : threads) th.join();
  }
  set_out(*prev);
  const std::string content = read_text(path);
  std::set<std::string> logged;
  for (const auto& line : lines_of(content)) {
    const std::string record = decode_diagnostics_record(line);
    ASSERT_EQ(record.substr(0, 1), "[");
    logged.insert(record.substr(record.find("] ") + 2));
  }
  EXPECT_EQ(lines_of(content).size(), written.size());
  EXPECT_EQ(logged, written);
}

}  // namespace
}  // namespace orvane
