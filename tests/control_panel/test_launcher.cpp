// The window's launcher with the real executable: a trader's output reaches
// the log_queue through its channel, and a stop ends a worker at once.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "control_panel/log_queue.hpp"
#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using control_panel::LogQueue;
using control_panel::WorkerRole;

// Items until one contains `text`, within a real-time limit.
bool wait_for_item(LogQueue& q, const std::string& text, std::vector<std::string>& seen) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    bool found = false;
    for (std::string& item : q.take_all()) {
      found = found || item.find(text) != std::string::npos;
      seen.push_back(std::move(item));
    }
    if (found) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The workers' block names of one test: their own suffix, so they never meet
// a real orvane's blocks, and removed at the end. A worker ended at once
// leaves its block's name behind (20 MB of the machine's shared memory until
// the next boot otherwise).
struct TestBlocks {
  std::string suffix = "launcher_" + std::to_string(::getpid());
  ~TestBlocks() {
    for (const std::string& name : {std::string(SHM_NAME), std::string(SIGNALS_SHM_NAME)}) {
      ::shm_unlink(("/" + name + "_" + suffix).c_str());
      ::shm_unlink(("/" + name + "_" + suffix + ".lock").c_str());
    }
  }
};

TEST(Launcher, TraderOutputArrivesInTheLogQueueAndAStopEndsTheWorker) {
  TempDir app;
  TestBlocks blocks;
  const auto exe = app / "orvane";
  std::filesystem::copy_file(ORVANE_EXE, exe);
  // One symbol: the trader ends at its start with its critical-error report.
  write_text(app / "user_settings.yaml", "symbols:\n  - BTC/USDT:USDT\n");
  auto launcher = control_panel::make_worker_launcher(exe);
  auto queue = std::make_shared<LogQueue>();
  std::vector<std::string> env = environment_block();
  env.push_back("BINANCE_API_SECRET=launcher-test-secret-value");
  env.push_back("VELMORA_SHM_SUFFIX=" + blocks.suffix);
  auto trader = launcher->start(WorkerRole::trader, env, app.path(), queue);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_item(*queue, "CRITICAL ERROR IN TRADER: ", seen));
  EXPECT_TRUE(trader->wait_for(5s));
  for (const auto& item : seen) EXPECT_EQ(item.find("launcher-test-secret-value"), std::string::npos) << item;

  // A recorder without its settings file would end by itself; one with a
  // settings file keeps running until the stop.
  write_text(app / "velmora.yaml", "symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\n");
  env.push_back("VELMORA_FAPI_URL=http://127.0.0.1:9");
  env.push_back("VELMORA_FSTREAM_URL=ws://127.0.0.1:9");
  auto recorder = launcher->start(WorkerRole::recorder, env, app.path(), queue);
  EXPECT_FALSE(recorder->wait_for(300ms));
  EXPECT_TRUE(recorder->alive());
  recorder->terminate();
  EXPECT_TRUE(recorder->wait_for(2s));
  EXPECT_FALSE(recorder->alive());
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// The background loops' wait: a whole wait answers true; a stop ends it at
// once and answers false, so a loop never spins once the window goes away.
TEST(LoopWait, EndsAtOnceWithFalseWhenStopped) {
  std::stop_source stop;
  EXPECT_TRUE(control_panel::sleep_unless_stopped(std::chrono::milliseconds(5), stop.get_token()));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(control_panel::sleep_unless_stopped(std::chrono::hours(1), stop.get_token()));
  EXPECT_FALSE(control_panel::sleep_unless_stopped(std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace orvane::test
