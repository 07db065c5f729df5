/*
 * Checks time stamps and a logger that sends the same text to a file and to the console. Most
 * logger tests install a capture sink, write through a TeeLogger and compare both copies. TeeScope
 * points the standard streams at the logger for a while, so print and print_err reach it too.
 */
#include "infrastructure/tee_logger.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::read_text;
using test::TempDir;

TEST(TsIso, FormsAndFloor) {
  struct Case {
    double t;
    const char* text;
  };
  // Fractions round down, not toward zero: -0.5 becomes second -1, which is 23:59:59 on the day
  // before the epoch.
  const Case cases[] = {{0, "1970-01-01T00:00:00Z"},
                        {1.9, "1970-01-01T00:00:01Z"},
                        {1740816309.999, "2025-03-01T08:05:09Z"},
                        {1704067199.5, "2023-12-31T23:59:59Z"},
                        {-0.5, "1969-12-31T23:59:59Z"}};
  for (const auto& c : cases) EXPECT_EQ(ts_iso(c.t), c.text) << c.t;
  EXPECT_EQ(ts_iso().size(), 20u);
}

// Each write sequence, the file it leaves and the flag afterwards.
TEST(TeeLogger, CarriageReturnRule) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string file;
    bool cr_after;
  };
  // A write holding a carriage return sets the flag, unless a line feed follows it. While the flag
  // is set, text without a carriage return gets a line feed in front, and the flag stays: "\rP",
  // "A", "B" gives "\rP\nA\nB". A lone "\n" gets nothing added and clears it.
  const Case cases[] = {
      {"progress lines then text", {"\rP1", "\rP2", "D", "\n"}, "\rP1\rP2\nD\n", false},
      {"lone line feed after progress", {"\rP", "\n"}, "\rP\n", false},
      {"flag stays until a line feed", {"\rP", "A", "B", "\n"}, "\rP\nA\nB\n", false},
      {"cr that ends with line feed clears", {"\rP\n", "A"}, "\rP\nA", false},
      {"empty write changes nothing", {"\rP", ""}, "\rP", true},
      {"cr inside plain text sets the flag", {"a\rb"}, "a\rb", true},
  };
  for (const auto& c : cases) {
    // The logger appends, so a fresh folder keeps one case's text out of the next.
    TempDir dir;
    CaptureSink console;
    TeeLogger log((dir / "logs/x.log").string());
    for (const auto& w : c.writes) log.write(w);
    EXPECT_EQ(read_text(dir / "logs/x.log"), c.file) << c.name;
    EXPECT_EQ(console.text(), c.file) << c.name;
    EXPECT_EQ(log.last_was_cr(), c.cr_after) << c.name;
  }
}

TEST(TeeLogger, AppendsAndCreatesFolder) {
  TempDir dir;
  const auto path = (dir / "logs/redede.log").string();
  {
    TeeLogger log(path);
    log.write("first\n");
  }
  {
    TeeLogger log(path);
    log.write("second\n");
  }
  EXPECT_EQ(read_text(path), "first\nsecond\n");
}

TEST(TeeLogger, ScopeRoutesStandardStreamsAndRestores) {
  TempDir dir;
  CaptureSink console(true);
  {
    TeeLogger log((dir / "logs/r.log").string());
    // Declared after the logger and so destroyed first: the streams are restored while the logger
    // still exists.
    TeeScope scope(log);
    print("hello");
    print_err("oops");
    EXPECT_EQ(&out(), &log);
    EXPECT_EQ(&err(), &log);
  }
  EXPECT_EQ(&out(), &console);
  EXPECT_EQ(&err(), &console);  // standard error ends on the saved console
  EXPECT_EQ(read_text(dir / "logs/r.log"), "hello\noops\n");
  EXPECT_EQ(console.text(), "hello\noops\n");
}

TEST(TeeLogger, ConcurrentPrintsStayWhole) {
  TempDir dir;
  CaptureSink console;
  TeeLogger log((dir / "l.log").string());
  TeeScope scope(log);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) print("thread-" + std::to_string(t) + "-line-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const std::string text = read_text(dir / "l.log");
  std::istringstream in(text);
  int lines = 0;
  // If two threads mixed their text, some line would start wrongly or the total would miss 8 * 500
  // = 4000.
  for (std::string line; std::getline(in, line); ++lines) EXPECT_EQ(line.rfind("thread-", 0), 0u) << line;
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(TeeLogger, ConstructorFailsOnUnwritablePath) {
  TempDir dir;
  // A plain file stands where a folder is needed, so creating the path fails whatever the user's
  // permissions.
  test::write_text(dir / "afile", "x");
  EXPECT_THROW(TeeLogger((dir / "afile/sub/x.log").string()), std::exception);
}

}  // namespace
}  // namespace orvane
