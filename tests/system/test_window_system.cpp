// The whole system from the window: the real window (offscreen, in this
// process) on the real services — the launcher spawning the copied
// executable, the signals block, the latency probe, our exchange client —
// against the standalone fakes. Only what a user does by hand is faked: the
// answers to the message boxes, the sound device, the desktop.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "control_panel/gui_main.hpp"
#include "control_panel/ratio_chart.hpp"
#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/system/system_harness.hpp"

extern char** environ;

namespace orvane::systest {
namespace {

using control_panel::PairsTraderGUI;
using Answer = control_panel::Dialogs::Answer;

// Everything the window prints, kept in the run's output folder, so the
// secret scan reads it with the workers' output.
class FileSink final : public OutputSink {
 public:
  explicit FileSink(const fs::path& path) : out_(path, std::ios::binary | std::ios::app) {}
  void write(std::string_view text) override {
    std::lock_guard lock(m_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    text_ += text;
  }
  void flush() override {}
  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::ofstream out_;
  std::string text_;
};

// The worker processes the window started are its children: a live pid
// answers signal 0.
bool pid_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class WindowSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    run.start_fakes();
    // The window's process environment is what its workers inherit: only
    // the run's addresses and block names, never the developer's own.
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("VELMORA_", 0) == 0 || name.rfind("BINANCE_", 0) == 0) env_unset(name);
    }
    env_set("VELMORA_FAPI_URL", run.rest_url());
    env_set("VELMORA_FSTREAM_URL", run.stream_url());
    env_set("VELMORA_SHM_SUFFIX", run.shm_suffix());

    sink_ = std::make_unique<FileSink>(run.root() / "out" / "window.txt");
    set_out(*sink_);
    set_err(*sink_);

    exchange::Endpoints endpoints = exchange::Endpoints::defaults();
    endpoints.fapi_url = run.rest_url();
    endpoints.fstream_url = run.stream_url();
    // Nothing answers here: the banner and the headlines fail at once.
    endpoints.news_url = "http://127.0.0.1:9/rss";
    endpoints.ip_url = "http://127.0.0.1:9/";
    services_ = control_panel::make_real_services(run.app(), endpoints);
    services_.dialogs = dialogs_;
    services_.beeper = beeper_;
    services_.desktop = desktop_;
    services_.key_store = key_store_;
    key_store_->write("BINANCE_API_KEY", run.api_key());
    key_store_->write("BINANCE_API_SECRET", run.api_secret());
    services_.executable = run.app() / "orvane";
    services_.launcher = control_panel::make_worker_launcher(run.app() / "orvane");
    services_.exit_process = [this](int status) { exit_statuses_.push_back(status); };
  }

  void TearDown() override {
    if (window_) {
      window_->stop_bot();
      window_.reset();
    }
    set_out(console_out());
    set_err(console_err());
    SystemTest::TearDown();
    // The window's log view and printed lines are part of what the run left.
    for (const std::string& needle : {run.api_secret(), run.api_key()}) {
      EXPECT_EQ(log_view_.find(needle), std::string::npos) << "the log view shows a credential";
    }
  }

  PairsTraderGUI& open_window() {
    window_ = std::make_unique<PairsTraderGUI>(services_);
    window_->show();
    return *window_;
  }

  // Waits, with the window's timers running, until `done` holds.
  ::testing::AssertionResult settle(const std::string& what, const std::function<bool()>& done,
                                    std::chrono::seconds limit = 60s) {
    return run.wait_until(
        what,
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          if (window_) log_view_ = window_->txt_logs->toPlainText().toStdString();
          return done();
        },
        limit)
           << "\ndashboard: status card '" << text(window_->lbl_z_sub) << "', leg A '" << text(window_->val_mark_a)
           << "', leg B '" << text(window_->val_mark_b) << "', z '" << text(window_->val_z) << "', balance '"
           << text(window_->val_balance) << "', pnl '" << text(window_->val_pnl) << "'\nlog view:\n" << log_view_
           << "\nthe window printed:\n" << sink_->text();
  }

  // Lets the window run (timers, background hand-overs) for `d`.
  void pump(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::size_t printed(const std::string& line) const {
    const std::string all = sink_->text();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

  std::size_t orders_sent() {
    std::size_t n = 0;
    for (const auto& r : run.requests())
      if (r.value("method", "") == "POST" && r.value("path", "") == "/fapi/v1/order") ++n;
    return n;
  }

  std::string text(QLabel* l) const { return l->text().toStdString(); }

  std::vector<pid_t> worker_pids() const;

  std::shared_ptr<test::FakeDialogs> dialogs_ = std::make_shared<test::FakeDialogs>();
  std::shared_ptr<test::FakeBeeper> beeper_ = std::make_shared<test::FakeBeeper>();
  std::shared_ptr<test::FakeDesktop> desktop_ = std::make_shared<test::FakeDesktop>();
  std::shared_ptr<platform::InMemoryKeyStore> key_store_ = std::make_shared<platform::InMemoryKeyStore>();
  control_panel::Services services_;
  std::unique_ptr<FileSink> sink_;
  std::unique_ptr<PairsTraderGUI> window_;
  std::vector<int> exit_statuses_;
  std::string log_view_;
};

// The recorder and trader processes of this run, from /proc: the window's
// children running the copied executable.
std::vector<pid_t> children_running(const fs::path& exe) {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != self || state == 'Z') continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<pid_t> WindowSystemTest::worker_pids() const { return children_running(run.app() / "orvane"); }

TEST_F(WindowSystemTest, StartTradeStopPanicAndCloseFromTheWindow) {
  auto& w = open_window();

  // ---- start: the recorder and the trader come up, the dashboard fills ----
  QTest::mouseClick(w.btn_toggle, Qt::LeftButton);
  ASSERT_TRUE(w.bot_running);
  ASSERT_EQ(w.bot_processes.size(), 2u);
  EXPECT_NE(sink_->text().find("No CLI Redede detected. GUI launching internal Redede."), std::string::npos);
  EXPECT_NE(sink_->text().find("Bot processes started successfully!"), std::string::npos);
  EXPECT_EQ(worker_pids().size(), 2u);
  ASSERT_TRUE(run.wait_scanning());
  ASSERT_TRUE(settle("the dashboard shows the trader's status, marks, z-score and advice", [&] {
    return text(w.lbl_z_sub) == "Scanning Market" && text(w.val_mark_a) == "BTC\n$60000.00" &&
           text(w.val_mark_b) == "ETH\n$3000.00" && text(w.val_z) != "N/A" &&
           text(w.val_balance) != "No wallet data yet..." && text(w.val_pnl) == "$+0.00";
  }));
  EXPECT_EQ(w.btn_toggle->text(), "STOP BOT\n(RUNNING)");
  ASSERT_TRUE(settle("the chart draws the leg ratio", [&] {
    const auto& v = w.chart_canvas->values();
    return w.chart_canvas->plotted() && !v.empty() && std::abs(v.back() - 20.0) < 1e-9;
  }));
  ASSERT_TRUE(settle("the trader's log reaches the log view through its channel", [&] {
    return log_view_.find("[MARGIN] Set 5x leverage for BTC/USDT:USDT") != std::string::npos &&
           log_view_.find("PAIRS TRADER - Statistical Arbitrage") != std::string::npos;
  }));
  // Filtered: the banner's "Z-Score Entry" line and anything with a filter word.
  for (const char* word : {"Z-Score", "z-score", "Notional", "ratio"})
    EXPECT_EQ(log_view_.find(word), std::string::npos) << word;
  // The recorder's output goes to its own log only.
  EXPECT_EQ(log_view_.find("Redede ready"), std::string::npos);

  // ---- an entry: the alert plays once ----
  w.sw_sound->setChecked(true);
  ASSERT_TRUE(run.enter_short_spread());
  ASSERT_TRUE(settle("the status card shows the spread", [&] { return text(w.lbl_z_sub) == "In Spread (Active)"; }));
  pump(2s);  // more refreshes while still in the spread: no second alert
  EXPECT_EQ(beeper_->alerts, 1);

  // ---- stop while in the spread: asked; yes closes the positions and ends both workers ----
  const std::vector<pid_t> first = worker_pids();
  ASSERT_EQ(first.size(), 2u);
  dialogs_->answers = {Answer::yes};
  QTest::mouseClick(w.btn_toggle, Qt::LeftButton);
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "Active Trade Warning");
  EXPECT_FALSE(w.bot_running);
  EXPECT_TRUE(w.bot_processes.empty());
  for (pid_t pid : first) EXPECT_FALSE(pid_alive(pid)) << pid;
  ASSERT_TRUE(settle("the close of every position went through", [&] {
    return run.position("BTCUSDT") == 0.0 && run.position("ETHUSDT") == 0.0 &&
           sink_->text().find("All open positions force closed.") != std::string::npos;
  }));
  EXPECT_NE(sink_->text().find("Force closing "), std::string::npos);
  EXPECT_EQ(w.btn_toggle->text(), "START BOT\n(SHUTDOWN)");

  // ---- start again, panic while flat: nothing to close ----
  // The trader finds its saved spread gone on the exchange; the market goes
  // back to the history's mean so it does not enter again at once.
  run.move_market({60000.0, 3000.0});
  QTest::mouseClick(w.btn_toggle, Qt::LeftButton);
  ASSERT_TRUE(w.bot_running);
  ASSERT_TRUE(settle("the trader scans again", [&] {
    const auto s = run.status_record();
    return s && s->value("status", "") == "SCANNING" && text(w.lbl_z_sub) == "Scanning Market";
  }));
  const std::size_t orders_before = orders_sent();
  const std::size_t reports_before = printed("All open positions force closed.");
  const std::size_t closes_before = printed("Force closing ");
  dialogs_->answers = {Answer::yes};
  QTest::mouseClick(w.btn_panic, Qt::LeftButton);
  EXPECT_EQ(dialogs_->calls.back().title, "PANIC CLOSE");
  ASSERT_TRUE(settle("the panic close reports", [&] {
    return printed("All open positions force closed.") == reports_before + 1;
  }));
  EXPECT_EQ(printed("Force closing "), closes_before);
  EXPECT_EQ(orders_sent(), orders_before);
  EXPECT_TRUE(w.bot_running) << "a panic close leaves the workers running";

  // ---- in a spread again, panic: the positions are closed at market, reduce-only ----
  ASSERT_TRUE(run.enter_short_spread());
  EXPECT_NE(run.position("BTCUSDT"), 0.0);
  dialogs_->answers = {Answer::yes};
  QTest::mouseClick(w.btn_panic, Qt::LeftButton);
  ASSERT_TRUE(settle("the panic close flattens both legs", [&] {
    return run.position("BTCUSDT") == 0.0 && run.position("ETHUSDT") == 0.0;
  }));
  bool reduce_only_market = false;
  for (const auto& r : run.requests()) {
    const auto p = params_of(r);
    if (r.value("path", "") == "/fapi/v1/order" && p.count("type") && p.at("type") == "MARKET")
      reduce_only_market = p.count("reduceOnly") && p.at("reduceOnly") == "true";
  }
  EXPECT_TRUE(reduce_only_market);

  // ---- closing the window ends every worker and the program with status 0 ----
  const std::vector<pid_t> second = worker_pids();
  ASSERT_EQ(second.size(), 2u);
  w.close();
  EXPECT_EQ(exit_statuses_, std::vector<int>{0});
  for (pid_t pid : second) EXPECT_FALSE(pid_alive(pid)) << pid;
  EXPECT_TRUE(worker_pids().empty());
}

}  // namespace
}  // namespace orvane::systest
