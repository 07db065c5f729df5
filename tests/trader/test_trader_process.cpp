// The trader worker as a real process: `orvane --worker=trader` copied into
// a temporary folder, against the standalone fake exchange. It uses the real
// block names, so no other test that does may run beside it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infrastructure/diagnostics_log.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace orvane {
namespace {

using test::TempDir;

// A child process with its standard output and standard error on one pipe.
class Child {
 public:
  // The argument and environment arrays are complete before fork, so the child only makes plain
  // system calls between fork and execve.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
        const std::filesystem::path& cwd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // An inherited entry is dropped when its name, the part before '=', is overridden, so the
      // child sees one value per overridden name.
      if (!env_overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    // These pointers borrow from argv and env, so neither vector may change until execve has run.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Standard input is /dev/null, so a child that reads it gets end of file instead of waiting
      // on the terminal.
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      // _exit skips the test process's exit handlers and buffers, which fork duplicated. Status
      // 126 means the folder could not be entered, 127 that execve failed; finish() returns
      // either.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end has to be closed by now: while it stayed open, read would never
    // report the end of the output.
    out_ = out[0];
  }
  // A failed ASSERT returns before finish(), so the child is killed and reaped here. After
  // finish() the pid may belong to another process and must not be signalled.
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads output until it holds `text` or the output ends; bounded in real
  // time so that a broken run fails instead of hanging.
  bool read_until(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      // The remaining time is worked out anew each round, so a child that keeps printing cannot
      // stretch the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads to the end of the output, then waits for the exit status (-1 when
  // ended by a signal).
  int finish() {
    // Text output holds no NUL byte, so this search never matches and reads on to the end of the
    // output or the default 30 s.
    read_until(std::string(1, '\0'));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  // Everything read since the start; read_until searches all of it, so text that arrived earlier
  // matches at once.
  std::string output_;
};

// The worker writes its log beside its executable, so running a copy keeps that log inside the
// test's own folder.
std::filesystem::path copy_executable(const TempDir& app) {
  const auto exe = app / "orvane";
  std::filesystem::copy_file(ORVANE_EXE, exe);
  return exe;
}

TEST(TraderWorkerProcess, TerminateWhileWaitingForMarketData) {
  TempDir app;
  const auto exe = copy_executable(app);
  Child exchange({FAKE_EXCHANGE_EXE, "--port", "0"}, {}, app.path());
  ASSERT_TRUE(exchange.read_until("\n", std::chrono::seconds(10))) << exchange.output();
  const std::string prefix = "fake_exchange listening on ";
  ASSERT_EQ(exchange.output().rfind(prefix, 0), 0u) << exchange.output();
  // The prefix is 27 characters long; with the line end at index 48, the URL is the 21 characters
  // between.
  const std::string url = exchange.output().substr(prefix.size(), exchange.output().find('\n') - prefix.size());

  // The working folder differs from the executable's, so finding the log in app below shows that
  // its place follows the executable.
  Child trader({exe.string(), "--worker=trader", "--log-fd=7"},
               {{"VELMORA_FAPI_URL", url},
                {"VELMORA_SHM_SUFFIX", test::shm_suffix("tw")},
                {"BINANCE_API_KEY", "fake-api-key-0123456789"},
                {"BINANCE_API_SECRET", "fake-api-secret-0123456789"}},
               std::filesystem::temp_directory_path());
  // Waiting for this line makes sure the signal arrives once the worker is running, not during its
  // start.
  ASSERT_TRUE(trader.read_until("[WARNING] SHM unavailable")) << trader.output();
  trader.signal(SIGTERM);
  // Death by the signal itself would give -1, so 0 shows that the worker caught SIGTERM and ended
  // on its own.
  EXPECT_EQ(trader.finish(), 0) << trader.output();
  const std::string& out = trader.output();
  EXPECT_NE(out.find("[MARGIN] Set 5x leverage for BTC/USDT:USDT"), std::string::npos) << out;
  const auto down = out.find("] Pairs Trader shutting down...\n");
  const auto complete = out.find("] Shutdown complete.\n");
  ASSERT_NE(down, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_LT(down, complete);

  // The same lines, each behind the logger's own stamp, in the diagnostics
  // log beside the executable (created private).
  const auto log = app / "system.orvanelog";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto records = decode_diagnostics_log(test::read_text(log));
  const auto has_record = [&](const std::string& tail) {
    return std::any_of(records.begin(), records.end(), [&](const std::string& r) {
      // The size test comes first because the subtraction after it would wrap on a short record.
      // For "] Shutdown complete.", 20 characters, a record needs more than 42, which leaves room
      // for the stamps in front.
      return r.size() > tail.size() + 22 && r[0] == '[' && r.compare(r.size() - tail.size(), tail.size(), tail) == 0;
    });
  };
  EXPECT_TRUE(has_record("] Pairs Trader shutting down..."));
  EXPECT_TRUE(has_record("] Shutdown complete."));
  EXPECT_TRUE(has_record("  PAIRS TRADER - Statistical Arbitrage"));
  // Line ends alone are blank writes: no record of their own.
  for (const auto& r : records) EXPECT_FALSE(is_blank(r.substr(r.find("] ") + 2))) << r;

  // The exchange's exit status is not checked; finish() just reaps it.
  exchange.signal(SIGTERM);
  exchange.finish();
}

TEST(TraderWorkerProcess, StartFailureIsACriticalErrorWithStatusZero) {
  TempDir app;
  const auto exe = copy_executable(app);
  // One symbol is too few for a pair, so the trader's construction throws.
  test::write_text(app / "user_settings.yaml", "symbols:\n  - BTC/USDT:USDT\n");
  Child trader({exe.string(), "--worker=trader"},
               {{"VELMORA_FAPI_URL", "http://127.0.0.1:9"}, {"VELMORA_SHM_SUFFIX", test::shm_suffix("tf")}}, app.path());
  // The failure shows in the output and the log, not in the exit status.
  EXPECT_EQ(trader.finish(), 0) << trader.output();
  const std::string& out = trader.output();
  EXPECT_NE(out.find("CRITICAL ERROR IN TRADER: PairsTrader requires at least two symbols in the configuration.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("std::invalid_argument: PairsTrader requires at least two symbols"), std::string::npos) << out;
  const auto records = decode_diagnostics_log(test::read_text(app / "system.orvanelog"));
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.front().find("CRITICAL ERROR IN TRADER: PairsTrader requires"), std::string::npos)
      << records.front();
}

}  // namespace
}  // namespace orvane
