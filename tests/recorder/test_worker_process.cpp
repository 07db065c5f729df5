// The recorder worker as a real process: `orvane --worker=recorder` copied
// into a temporary folder, pointed at the standalone fake exchange (REST)
// and the standalone fake streams, publishing into the real market-data
// block. Runs in real time (about 15 s: 120 frames at most one per 100 ms).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infrastructure/velmora_shm.hpp"
#include "platform/shared_memory.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A child process, killed at the end unless it ended before.
struct Child {
  // Without an output path the child's standard output is a pipe that announced() reads; with a
  // path it goes to that file and `from` stays null. The variables in env are added to the
  // environment inherited from the test.
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& output = {}) {
    int out[2] = {-1, -1};
    if (output.empty() && ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (output.empty()) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
      } else {
        std::FILE* f = std::fopen(output.c_str(), "w");
        if (f) ::dup2(::fileno(f), STDOUT_FILENO);
      }
      // execv wants an array that ends in a null pointer. The entries point into argv's strings,
      // which the forked child has in its own copy of memory.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The parent gives up its copy of the write end; while it held one, a child that ended without
    // a line would leave fgets waiting instead of at end of file.
    if (output.empty()) {
      ::close(out[1]);
      from = ::fdopen(out[0], "r");
    }
  }
  ~Child() {
    // Once wait_for has reaped the process its number may belong to another one, so a known status
    // rules out the signal.
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (from) std::fclose(from);
  }
  // The text after `prefix` on the first line the program prints.
  std::string announced(const std::string& prefix) {
    // Blocks until the program prints a line or closes its output. Other first lines give an empty
    // string: after the 26 characters of "fake_streams listening on " only the URL is left,
    // without its newline.
    char line[512] = {};
    if (!from || !std::fgets(line, sizeof line, from)) return {};
    std::string text(line);
    if (text.rfind(prefix, 0) != 0) return {};
    return text.substr(prefix.size(), text.find('\n') - prefix.size());
  }
  // Waits up to `limit` for the process to end; its wait status.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A status once collected is kept, so a later call returns it at once and does not wait for a
    // reaped process again.
    while (!status && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid)
        status = st;
      else
        std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  pid_t pid = -1;
  std::FILE* from = nullptr;
  std::optional<int> status;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

// ordered_json keeps the keys as they stood in the text, so comparing this list also checks their
// order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(RecorderWorker, PublishesRecordsAndEndsCleanlyOnInterrupt) {
  const std::string suffix = test::shm_suffix("rw");
  // The worker is given only the suffix, through its environment; the test opens the block under
  // the full name.
  const std::string block = std::string(SHM_NAME) + "_" + suffix;
  ASSERT_FALSE(platform::held_block_exists(block));
  test::TempDir app;
  // The worker runs from a copy, so the settings it reads and the logs and data it writes stay in
  // the temporary folder.
  const fs::path exe = app / "orvane";
  fs::copy_file(ORVANE_EXE, exe);
  // Two symbols are configured. The books and funding checked below hold just these two, while the
  // marks and the history hold four.
  test::write_text(app / "velmora.yaml", "symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\n");

  // Port 0 lets the system pick a free port, so the URL is known only from the announced line and
  // must be read before the worker starts.
  Child rest({FAKE_EXCHANGE_EXE, "--port", "0"}, {});
  const std::string rest_url = rest.announced("fake_exchange listening on ");
  ASSERT_FALSE(rest_url.empty());
  Child streams({FAKE_STREAMS_EXE, "--symbols", "BTCUSDT,ETHUSDT,SOLUSDT,BNBUSDT", "--trades-per-depth", "1.25"}, {});
  const std::string stream_url = streams.announced("fake_streams listening on ");
  ASSERT_FALSE(stream_url.empty());

  // Started from another folder: the worker works in its own.
  Child worker({exe.string(), "--worker=recorder"},
               {{"VELMORA_FAPI_URL", rest_url},
                {"VELMORA_FSTREAM_URL", stream_url},
                {"VELMORA_SHM_SUFFIX", suffix},
                {"BINANCE_API_KEY", "fake-api-key-0123456789"},
                {"BINANCE_API_SECRET", "fake-api-secret-0123456789"}},
               app / "console.txt");

  {
    SharedMemoryManager reader(false, block);
    std::optional<Json> record;
    // Each poll overwrites `record`, so the one that ends the wait is the one checked below.
    ASSERT_TRUE(eventually([&] { return (record = reader.read()).has_value(); }, 40s))
        << test::read_text(app / "logs" / "redede.log");
    EXPECT_EQ(keys(*record), (std::vector<std::string>{"ts", "marks", "books", "funding", "shm_latency"}));
    EXPECT_EQ(keys((*record)["marks"]).size(), 4u);
    EXPECT_EQ(keys((*record)["books"]), (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));
    EXPECT_EQ((*record)["books"]["BTC/USDT:USDT"]["bids"].size(), 20u);
    EXPECT_EQ(keys((*record)["funding"]), (std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"}));
  }  // the reader lets go of the block

  std::vector<std::string> lines;
  // Starts afresh on each poll, so lines read earlier are not counted twice. A missing folder or
  // empty files mean not yet.
  const auto history_lines = [&] {
    lines.clear();
    if (!fs::exists(app / "data" / "history")) return false;
    for (const auto& e : fs::directory_iterator(app / "data" / "history")) {
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return !lines.empty();
  };
  ASSERT_TRUE(eventually(history_lines, 10s));
  const Json first = Json::parse(lines.front());
  EXPECT_EQ(keys(first), (std::vector<std::string>{"ts", "data"}));
  EXPECT_EQ(first["data"].size(), 4u);

  ASSERT_EQ(::kill(worker.pid, SIGINT), 0);
  const auto status = worker.wait_for(15000ms);
  ASSERT_TRUE(status.has_value()) << "the worker did not end on SIGINT";
  // WIFEXITED is false for a process that SIGINT itself ended, so this also shows that the worker
  // handled the signal and returned normally.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const std::string log = test::read_text(app / "logs" / "redede.log");
  for (const char* line : {"Starting Redede Service...", "Redede ready. Recording + SHM active.", "Redede shutting down...",
                           "Shutdown complete."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("CRITICAL ERROR"), std::string::npos) << log;
  // The console got the same lines.
  EXPECT_NE(test::read_text(app / "console.txt").find("Shutdown complete."), std::string::npos);
  // The same question as at the start of the test: after a clean end the block must be gone again.
  EXPECT_FALSE(platform::held_block_exists(block));
  // The test does not write this file, so its presence shows that the worker did.
  EXPECT_TRUE(fs::exists(app / "key.env"));
}

// A missing settings file ends the worker at once with its critical-error
// report; the exit status is 0.
TEST(RecorderWorker, MissingSettingsFileIsACriticalError) {
  test::TempDir app;
  const fs::path exe = app / "orvane";
  fs::copy_file(ORVANE_EXE, exe);
  // No velmora.yaml is written beside the copy, and the URL given keeps requests on the local
  // machine.
  Child worker({exe.string(), "--worker=recorder"}, {{"VELMORA_FAPI_URL", "http://127.0.0.1:9"}}, app / "console.txt");
  const auto status = worker.wait_for(15000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string log = test::read_text(app / "logs" / "redede.log");
  // The start line has a prefix that ends in a bracket, whereas the error report must begin right
  // at the start of a line.
  EXPECT_NE(log.find("] Starting Redede Service...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nCRITICAL ERROR IN REDEDE: [Errno 2] No such file or directory: 'velmora.yaml'\n"
                     "Traceback (most recent call last):\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orvane
