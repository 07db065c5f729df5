// The executable's start-up, run as a real process from a copy in a
// temporary folder.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/test_support.hpp"

namespace {

using orvane::test::read_text;
using orvane::test::TempDir;

// The exit code as run() decodes it, or -1 when there was none, with standard output and standard
// error mixed in one text.
struct ProcessResult {
  int status;
  std::string output;
};

// Runs the command through the shell and reads to end of file before pclose, which waits for the
// shell and yields its wait status. Closing earlier could cut the output short.
ProcessResult run(const std::string& cmd) {
  ProcessResult r{};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Startup, KeyFileCreatedBesideExecutableFromAnyFolder) {
  TempDir app, elsewhere;
  const auto exe = app / "orvane";
  std::filesystem::copy_file(ORVANE_EXE, exe);
  // Starting from the other folder separates the working directory from the executable's own, so
  // the checks below can tell which of the two the key file follows.
  const ProcessResult r = run("cd " + elsewhere.path().string() + " && " + exe.string() + " --worker=nonsense");
  EXPECT_EQ(r.status, 2) << r.output;  // exactly 2: a crash on the way out would show
  EXPECT_NE(r.output.find("unknown worker role: nonsense"), std::string::npos) << r.output;
  EXPECT_EQ(read_text(app / "key.env"), "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  struct stat st {};
  ASSERT_EQ(::stat((app / "key.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "key.env"));

  // An edited key file is left as it is.
  orvane::test::write_text(app / "key.env", "BINANCE_API_KEY=mine\n");
  // The result is ignored here, as only the file's content after a second start matters.
  run(exe.string() + " --worker=nonsense");
  EXPECT_EQ(read_text(app / "key.env"), "BINANCE_API_KEY=mine\n");
}

TEST(Startup, BadCommandLinesExitNonZero) {
  TempDir app;
  const auto exe = app / "orvane";
  std::filesystem::copy_file(ORVANE_EXE, exe);
  struct Case {
    const char* args;
    const char* message;
  };
  // Each message is searched for as a substring, so it may leave out the variable part, as the
  // last one does with the role's name.
  const Case cases[] = {
      {"--bogus", "unknown argument: --bogus"},
      {"--worker=trader --log-fd=x", "invalid --log-fd value"},
      {"--worker=nonsense", "unknown worker role"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(exe.string() + " " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
  }
}

}  // namespace
