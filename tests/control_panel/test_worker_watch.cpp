// The window with the workers as real processes of the executable (the real
// launcher, the real block probes): a worker killed by its pid, or one that
// ends by itself, is reaped and said at once, in the log view, on the status
// card and on the button, and the trader's figures stop looking live; a stop
// the user asked for is no news. Two windows on one machine: the second
// one's START says that a trader already runs, and starts nothing.

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_panel/real_services.hpp"
#include "infrastructure/trader_hold.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/support/proc_stats.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_panel::PairsTraderGUI;
using control_panel::WorkerRole;

std::string text(const QLabel* l) { return l->text().toStdString(); }
std::string text(const QPushButton* b) { return b->text().toStdString(); }

std::vector<std::string> lines_of(const std::string& all) {
  std::vector<std::string> out;
  std::string line;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// Counts the starts it passes on to the real launcher.
class CountingLauncher final : public control_panel::WorkerLauncher {
 public:
  explicit CountingLauncher(std::shared_ptr<control_panel::WorkerLauncher> real) : real_(std::move(real)) {}
  std::unique_ptr<control_panel::WorkerHandle> start(WorkerRole role, const std::vector<std::string>& environment,
                                                     const fs::path& working_directory,
                                                     std::shared_ptr<control_panel::LogQueue> log_queue) override {
    ++starts;
    return real_->start(role, environment, working_directory, std::move(log_queue));
  }
  int starts = 0;

 private:
  std::shared_ptr<control_panel::WorkerLauncher> real_;
};

// One machine: a copy of the executable in an app folder, block names of
// this test's own, and the exchange nowhere (every connection refused at
// once), so the workers start and then wait.
class RealWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(ORVANE_EXE, app_ / "orvane");
    write_text(app_ / "velmora.yaml", "symbols:\n- BTC/USDT:USDT\n- ETH/USDT:USDT\n");
  }
  void TearDown() override {
    // A failed test leaves nothing running.
    for (auto& w : windows_) w->stop_bot();
    windows_.clear();
    while (!worlds_.empty()) worlds_.pop_back();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().find(suffix_) != std::string::npos) fs::remove(e.path(), ec);
  }

  // A window on the real launcher and the real probes, with a key pair in
  // its key store; `outside_recorder` stands for a recorder running outside.
  PairsTraderGUI& open_window(bool outside_recorder = false) {
    auto world = std::make_unique<GuiWorld>();
    world->services.app_dir = app_.path();
    launchers_.push_back(std::make_shared<CountingLauncher>(control_panel::make_worker_launcher(app_ / "orvane")));
    world->services.launcher = launchers_.back();
    const auto real = control_panel::make_real_services(app_.path());
    world->services.trader_detected = real.trader_detected;
    if (!outside_recorder) world->services.recorder_detected = real.recorder_detected;
    world->recorder_running = outside_recorder;
    world->key_store->write("BINANCE_API_KEY", "watch-test-key");
    world->key_store->write("BINANCE_API_SECRET", "watch-test-secret");
    worlds_.push_back(std::move(world));
    windows_.push_back(worlds_.back()->make_window());
    return *windows_.back();
  }

  // The worker processes of `role` that this process started.
  std::vector<pid_t> workers(const std::string& role) const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      const auto stat = proc_stat_fields(pid);
      if (stat.size() < 2 || std::stoi(stat[1]) != ::getpid()) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("--worker=" + role) != std::string::npos) pids.push_back(pid);
    }
    return pids;
  }

  // Runs UI refreshes (and Qt's events) until `done` holds; a passing test
  // never reaches the limit.
  static bool refresh_until(PairsTraderGUI& w, const std::function<bool()>& done,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      w.update_ui_loop();
      QCoreApplication::processEvents();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static bool waits_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // This process's children that have ended and are not reaped.
  static std::vector<pid_t> zombies() {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const auto stat = proc_stat_fields(std::stoi(name));
      if (stat.size() >= 2 && stat[0] == "Z" && std::stoi(stat[1]) == ::getpid()) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  static bool is_zombie(pid_t pid) {
    const auto stat = proc_stat_fields(pid);
    return !stat.empty() && stat[0] == "Z";
  }
  // Reaped: not even a zombie is left.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  TempDir app_;
  const std::string suffix_ = shm_suffix("watch");
  ScopedEnv shm_{"VELMORA_SHM_SUFFIX", suffix_};
  ScopedEnv fapi_{"VELMORA_FAPI_URL", "http://127.0.0.1:9"};
  ScopedEnv fstream_{"VELMORA_FSTREAM_URL", "ws://127.0.0.1:9"};
  ScopedEnv key_{"BINANCE_API_KEY", std::nullopt};
  ScopedEnv secret_{"BINANCE_API_SECRET", std::nullopt};
  std::vector<std::shared_ptr<CountingLauncher>> launchers_;
  std::vector<std::unique_ptr<GuiWorld>> worlds_;
  std::vector<std::unique_ptr<PairsTraderGUI>> windows_;
};

TEST_F(RealWorkers, AWorkerThatEndsIsReapedAndSaidAtOnceAndAStopIsNoNews) {
  struct Case {
    const char* name;
    bool outside_recorder;
    bool trader_fails_at_start;  // a settings file it refuses
    std::vector<std::string> killed;
    bool user_stop;
    std::vector<std::string> lines;  // the window's own lines, in any order
    std::string status, button;
    bool running_after;
  };
  const std::string killed = "killed by signal 9 (SIGKILL)";
  const Case cases[] = {
      {"the trader killed", false, false, {"trader"}, false,
       {"Trader process ended: " + killed + "; the recorder keeps running until you press STOP BOT."},
       "Trader Ended (SIGKILL)", "STOP BOT\n(TRADER ENDED)", true},
      {"the recorder killed", false, false, {"recorder"}, false,
       {"Recorder process ended: " + killed +
        "; the trader keeps running without fresh prices until you press STOP BOT."},
       "Recorder Ended (SIGKILL)", "STOP BOT\n(RECORDER ENDED)", true},
      {"both killed", false, false, {"trader", "recorder"}, false,
       {"Recorder process ended: " + killed + "; nothing started by this window is running now.",
        "Trader process ended: " + killed + "; nothing started by this window is running now."},
       "Trader Ended (SIGKILL)\nRecorder Ended (SIGKILL)", "START BOT\n(SHUTDOWN)", false},
      {"the trader ends by itself, the recorder runs outside", true, true, {}, false,
       {"Trader process ended: exit status 0; nothing started by this window is running now."},
       "Trader Ended (exit 0)", "START BOT\n(SHUTDOWN)", false},
      {"stopped by the user", false, false, {}, true, {}, "Bot Offline", "START BOT\n(SHUTDOWN)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trader_fails_at_start)
      write_text(app_ / "user_settings.yaml", "pairs_trading: 5\n");
    else
      fs::remove(app_ / "user_settings.yaml");
    CaptureSink out;
    auto& w = open_window(c.outside_recorder);
    GuiWorld& world = *worlds_.back();
    // The trader's last record, as read while it ran.
    *world.status_record = nlohmann::ordered_json{{"status", "SCANNING"}, {"sym_a", "BTC/USDT:USDT"},
                                                  {"sym_b", "ETH/USDT:USDT"}, {"mark_a", 60000.0},
                                                  {"mark_b", 3000.0}, {"z_score", 1.5}};
    w.toggle_bot();
    ASSERT_TRUE(w.bot_running);
    w.shm_tail_pass();
    std::vector<pid_t> pids_before;
    if (!c.trader_fails_at_start) {
      ASSERT_TRUE(waits_until([&] { return workers("trader").size() + workers("recorder").size() == 2; }));
      pids_before = workers("trader");
      for (pid_t p : workers("recorder")) pids_before.push_back(p);
      w.update_ui_loop();
      ASSERT_EQ(text(w.lbl_z_sub), "Scanning Market");
      ASSERT_EQ(text(w.val_mark_a), "BTC\n$60000.00");
    }

    std::vector<pid_t> ended;
    for (const auto& role : c.killed) {
      const auto pids = workers(role);
      ASSERT_EQ(pids.size(), 1u) << role;
      ASSERT_EQ(::kill(pids[0], SIGKILL), 0) << role;
      ended.push_back(pids[0]);
    }
    // Both ends seen in one refresh or two: the lines say the same.
    for (pid_t pid : ended) ASSERT_TRUE(waits_until([&] { return is_zombie(pid); })) << pid;
    if (c.user_stop) w.toggle_bot();

    const auto own_lines = [&] {
      std::vector<std::string> own;
      for (const auto& line : lines_of(w.txt_logs->toPlainText().toStdString()))
        if (line.find(" process ended: ") != std::string::npos) own.push_back(line);
      std::sort(own.begin(), own.end());
      return own;
    };
    ASSERT_TRUE(refresh_until(w, [&] { return own_lines().size() >= c.lines.size(); }));
    // A few more refreshes say nothing more.
    for (int i = 0; i < 3; ++i) w.update_ui_loop();
    EXPECT_EQ(own_lines(), c.lines);
    EXPECT_EQ(text(w.lbl_z_sub), c.status);
    EXPECT_EQ(text(w.btn_toggle), c.button);
    EXPECT_EQ(w.bot_running.load(), c.running_after);
    for (pid_t pid : ended) EXPECT_TRUE(gone(pid)) << pid << " is left a zombie";
    EXPECT_TRUE(zombies().empty());
    // What still runs is left running: nothing is restarted, nothing else ended.
    for (pid_t pid : pids_before) {
      if (std::find(ended.begin(), ended.end(), pid) == ended.end()) {
        EXPECT_EQ(!gone(pid), !c.user_stop) << pid;
      }
    }

    if (c.lines.empty()) {
      // The stop's own display: the last prices stay, the cards are offline.
      EXPECT_EQ(text(w.val_mark_a), "BTC\n$60000.00");
    } else {
      // The trader's figures no longer look live, and a record read now
      // changes nothing (its prices are frozen, or its trader is gone).
      EXPECT_EQ(text(w.val_mark_a), "BTC\n$---");
      EXPECT_EQ(text(w.val_mark_b), "ETH\n$---");
      EXPECT_EQ(text(w.val_z), "N/A");
      EXPECT_EQ(text(w.val_pnl), "N/A");
      double ratio_before;
      {
        std::lock_guard lock(w.chart_data_lock);
        ratio_before = w.chart_data_ratio.back();
      }
      *world.status_record = nlohmann::ordered_json{{"status", "IN SPREAD"}, {"sym_a", "BTC/USDT:USDT"},
                                                    {"sym_b", "ETH/USDT:USDT"}, {"mark_a", 61000.0},
                                                    {"mark_b", 3000.0}};
      w.shm_tail_pass();
      w.update_ui_loop();
      EXPECT_EQ(text(w.lbl_z_sub), c.status);
      EXPECT_EQ(text(w.val_mark_a), "BTC\n$---");
      std::lock_guard lock(w.chart_data_lock);
      EXPECT_EQ(w.chart_data_ratio.back(), ratio_before);
    }
    // The trader's last words come before the news of its end.
    if (c.trader_fails_at_start) {
      const std::string view = w.txt_logs->toPlainText().toStdString();
      const auto last_words = view.find("CRITICAL ERROR IN TRADER: pairs_trading must be a map");
      ASSERT_NE(last_words, std::string::npos) << view;
      EXPECT_LT(last_words, view.find("Trader process ended: ")) << view;
    }

    // The stop ends what still runs; a new start clears the news.
    w.stop_bot();
    EXPECT_TRUE(workers("trader").empty());
    EXPECT_TRUE(workers("recorder").empty());
    windows_.clear();
  }
}

// Two windows on one machine, as a user opens them from one folder: the
// first one's trader holds the machine's one trader. The second window's
// START says so in a message box and in its log view, and starts nothing,
// not even a recorder. Once the first one stops, the second one starts.
TEST_F(RealWorkers, TheSecondWindowsStartSaysThatATraderRunsAndStartsNothing) {
  CaptureSink out;
  auto& first = open_window();
  first.toggle_bot();
  ASSERT_TRUE(first.bot_running);
  ASSERT_TRUE(waits_until([] { return trader_running(); })) << "the first trader holds the machine's trader";

  auto& second = open_window();
  GuiWorld& world = *worlds_.back();
  second.toggle_bot();
  EXPECT_FALSE(second.bot_running);
  EXPECT_EQ(launchers_.back()->starts, 0);
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].kind, "warning");
  EXPECT_EQ(world.dialogs->calls[0].title, "Trader Already Running");
  EXPECT_EQ(second.txt_logs->toPlainText().toStdString(),
            "START BOT refused: a trader is already running on this machine; nothing was started.\n");
  EXPECT_EQ(workers("trader").size(), 1u);
  EXPECT_EQ(workers("recorder").size(), 1u);
  // The first window's workers run on untouched.
  first.update_ui_loop();
  EXPECT_EQ(text(first.btn_toggle), "STOP BOT\n(RUNNING)");

  first.stop_bot();
  second.toggle_bot();
  EXPECT_TRUE(second.bot_running);
  EXPECT_EQ(launchers_.back()->starts, 2);
  EXPECT_EQ(world.dialogs->calls.size(), 1u);
  second.stop_bot();
}

}  // namespace
}  // namespace orvane::test
