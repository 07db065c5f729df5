// Worker processes: what a spawned process starts with, and how it is
// stopped. Real processes (/bin/sh and friends, and this test binary).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "platform/log_channel.hpp"
#include "platform/worker_process.hpp"
#include "tests/platform/worker_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::platform::ChildProcess;
using orvane::platform::SpawnRequest;
using orvane::test::run_to_end;
using orvane::test::TempDir;

// The state a window process might be in when it starts a worker: a signal
// blocked and one ignored (the window ignores SIGPIPE), so the cases see
// whether the child starts from defaults instead.
class SignalState {
 public:
  SignalState() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &old_hup_);
  }
  ~SignalState() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_hup_ {};
};

TEST(WorkerProcess, ChildStartsClean) {
  TempDir dir, work;
  const std::string cwd = fs::canonical(work.path()).string();
  const std::vector<std::string> env = {"ORVANE_A=1", "B=two words", "EMPTY=", "LC_ALL=C"};

  struct Case {
    const char* name;
    const char* executable;  // "" = this test binary
    std::vector<std::string> args;
    int status;
    std::string output;
    bool whole;  // the output exactly, or only containing it
  };
  const Case cases[] = {
      {"the environment as given and nothing else", "/usr/bin/env", {}, 0,
       "ORVANE_A=1\nB=two words\nEMPTY=\nLC_ALL=C\n", true},
      {"the working directory", "/bin/pwd", {"-P"}, 0, cwd + "\n", true},
      {"standard input at its end, from /dev/null", "/bin/sh",
       {"-c", "if read -r line; then echo \"read: $line\"; else echo eof; fi; readlink /proc/self/fd/0"}, 0,
       "eof\n/dev/null\n", true},
      // Fields 5 and 6 of /proc/<pid>/stat: process group and session.
      {"a session and process group of its own", "/bin/sh",
       {"-c", "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
              "[ \"$sid\" = \"$$\" ] && [ \"$pgrp\" = \"$$\" ] && echo own session"},
       0, "own session\n", true},
      {"arguments as given", "/bin/sh", {"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", ""}, 0, "zero|a b||",
       true},
      {"the exit status", "/bin/sh", {"-c", "exit 7"}, 7, "", true},
      {"this program itself when no executable is named", "",
       {"--gtest_list_tests", "--gtest_filter=WorkerProcess.ChildStartsClean"}, 0,
       "WorkerProcess.\n  ChildStartsClean\n", false},
  };
  for (const Case& c : cases) {
    SpawnRequest request{c.executable, c.args, env, work.path(), -1};
    const auto r = run_to_end(request, dir / "output");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
    if (c.whole)
      EXPECT_EQ(r.output, c.output) << c.name;
    else
      EXPECT_NE(r.output.find(c.output), std::string::npos) << c.name << ": " << r.output;
  }
}

TEST(WorkerProcess, SignalsStartFromTheirDefaults) {
  TempDir dir;
  const SignalState signals;
  const auto r = run_to_end({"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}, {}, -1}, dir / "output");
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  std::map<std::string, unsigned long long> masks;
  for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
  // glibc's spawn leaves its two internal signals (32 and 33) ignored in
  // every child; they are its own business.
  constexpr unsigned long long kGlibcInternal = 3ull << 31;
  EXPECT_EQ(masks["SigBlk:"], 0u) << r.output;
  EXPECT_EQ(masks["SigIgn:"] & ~kGlibcInternal, 0u) << r.output;
}

// The descriptors open in `ls` itself, by number, with their targets;
// without the one ls opens to read the folder.
std::map<int, std::string> open_descriptors(const std::string& ls_output) {
  static const std::regex entry(R"((\d+) -> (.*)$)");
  static const std::regex own_listing(R"(/proc/\d+/fd)");
  std::map<int, std::string> fds;
  std::istringstream in(ls_output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    if (std::regex_match(m[2].str(), own_listing)) continue;
    fds[std::stoi(m[1].str())] = m[2].str();
  }
  return fds;
}

TEST(WorkerProcess, OnlyStandardDescriptorsAndTheChannelReachTheChild) {
  TempDir dir;
  // Descriptors this process holds without close-on-exec: none may leak.
  const int leaked_a = ::open("/dev/null", O_RDONLY);
  const int leaked_b = ::open("/dev/null", O_WRONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  const auto channel = orvane::platform::make_pipe();

  struct Case {
    const char* name;
    int channel_fd;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"no channel", -1, {0, 1, 2}},
      {"the channel at 3", channel.write_end.get(), {0, 1, 2, 3}},
      {"a channel kept without close-on-exec still lands at 3 alone", leaked_pipe[1], {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SpawnRequest request{"/bin/ls", {"-l", "/proc/self/fd"}, {"LC_ALL=C"}, dir.path(), c.channel_fd};
    const auto r = run_to_end(request, dir / "output");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.output;
    const auto fds = open_descriptors(r.output);
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, c.expected) << c.name << ":\n" << r.output;
    EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null") << c.name;
    if (c.channel_fd >= 0) {
      EXPECT_EQ(fds.count(3) ? fds.at(3).substr(0, 5) : "", "pipe:") << c.name;
    }
  }
  ::close(leaked_a);
  ::close(leaked_b);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

TEST(WorkerProcess, TerminateEndsARunningChildAtOnce) {
  ChildProcess child = ChildProcess::spawn({"/bin/sleep", {"60"}, {}, {}, -1});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(child.alive());
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_FALSE(child.wait_for(50ms)) << "a running child must make the wait time out";
  EXPECT_TRUE(child.alive());
  EXPECT_FALSE(child.exit_status());

  child.terminate();
  EXPECT_TRUE(child.wait_for(2s));
  EXPECT_FALSE(child.alive());
  EXPECT_EQ(child.end_signal(), SIGKILL);
  EXPECT_FALSE(child.exit_status());

  // Everything after the end is harmless and changes nothing.
  child.terminate();
  child.kill();
  EXPECT_TRUE(child.wait_for(0ms));
  EXPECT_EQ(child.end_signal(), SIGKILL);

  // Moved: the new owner has the child, the old one nothing.
  ChildProcess moved = std::move(child);
  EXPECT_EQ(moved.end_signal(), SIGKILL);
  EXPECT_EQ(child.pid(), -1);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(child.alive());
}

TEST(WorkerProcess, CallsOnAnEndedOrNeverStartedProcessAreHarmless) {
  ChildProcess ended = ChildProcess::spawn({"/bin/sh", {"-c", "exit 3"}, {}, {}, -1});
  ASSERT_TRUE(ended.wait_for(10s));
  EXPECT_EQ(ended.exit_status(), 3);
  ended.terminate();
  ended.kill();
  EXPECT_FALSE(ended.alive());
  EXPECT_EQ(ended.exit_status(), 3);
  EXPECT_FALSE(ended.end_signal());

  // Ended by itself but not yet looked at: the kill finds a zombie that is
  // still ours, and the status is the child's own.
  ChildProcess unseen = ChildProcess::spawn({"/bin/sh", {"-c", "exit 4"}, {}, {}, -1});
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unseen.pid()), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  unseen.kill();
  EXPECT_TRUE(unseen.wait_for(2s));
  EXPECT_EQ(unseen.exit_status(), 4);

  ChildProcess none;
  EXPECT_EQ(none.pid(), -1);
  EXPECT_FALSE(none.alive());
  none.terminate();
  none.kill();
  EXPECT_TRUE(none.wait_for(0ms));
  EXPECT_FALSE(none.exit_status());
}

TEST(WorkerProcess, FailedStartsThrowWithTheirReason) {
  TempDir dir;
  orvane::test::write_text(dir / "not_executable", "#!/bin/sh\n");
  ::chmod((dir / "not_executable").c_str(), 0600);
  struct Case {
    const char* name;
    SpawnRequest request;
    std::string mentions;
  };
  const Case cases[] = {
      {"missing executable", {dir / "missing", {}, {}, {}, -1}, "missing"},
      {"file not executable", {dir / "not_executable", {}, {}, {}, -1}, "not_executable"},
      {"missing working directory", {"/bin/sh", {"-c", "true"}, {}, dir / "gone", -1}, "gone"},
      {"channel descriptor not open", {"/bin/sh", {"-c", "true"}, {}, {}, 1000}, "descriptor 1000"},
  };
  for (const Case& c : cases) {
    try {
      ChildProcess::spawn(c.request);
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
