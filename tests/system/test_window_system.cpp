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

#include <csignal>

#include "control_panel/ratio_chart.hpp"
#include "tests/system/window_run.hpp"

namespace orvane::systest {
namespace {

using Answer = control_panel::Dialogs::Answer;

// The worker processes the window started are its children: a live pid
// answers signal 0.
bool pid_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class WindowSystemTest : public SystemTest {
 protected:
  void SetUp() override { wr = std::make_unique<WindowRun>(run); }

  void TearDown() override {
    std::string log_view;
    if (wr) log_view = wr->log_view();
    wr.reset();
    SystemTest::TearDown();
    // The window's log view and printed lines are part of what the run left.
    for (const std::string& needle : {run.api_secret(), run.api_key()}) {
      EXPECT_EQ(log_view.find(needle), std::string::npos) << "the log view shows a credential";
    }
  }

  ::testing::AssertionResult settle(const std::string& what, const std::function<bool()>& done) {
    return wr->settle(what, done);
  }

  std::size_t orders_sent() {
    std::size_t n = 0;
    for (const auto& r : run.requests())
      if (r.value("method", "") == "POST" && r.value("path", "") == "/fapi/v1/order") ++n;
    return n;
  }

  std::string text(QLabel* l) const { return l->text().toStdString(); }

  std::unique_ptr<WindowRun> wr;
};

TEST_F(WindowSystemTest, StartTradeStopPanicAndCloseFromTheWindow) {
  auto& w = wr->open();

  // ---- start: the recorder and the trader come up, the dashboard fills ----
  QTest::mouseClick(w.btn_toggle, Qt::LeftButton);
  ASSERT_TRUE(w.bot_running);
  ASSERT_EQ(w.bot_processes.size(), 2u);
  EXPECT_NE(wr->printed().find("No CLI Redede detected. GUI launching internal Redede."), std::string::npos);
  EXPECT_NE(wr->printed().find("Bot processes started successfully!"), std::string::npos);
  EXPECT_EQ(wr->worker_pids().size(), 2u);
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
    return wr->log_view().find("[MARGIN] Set 5x leverage for BTC/USDT:USDT") != std::string::npos &&
           wr->log_view().find("PAIRS TRADER - Statistical Arbitrage") != std::string::npos;
  }));
  // Filtered: the banner's "Z-Score Entry" line and anything with a filter word.
  for (const char* word : {"Z-Score", "z-score", "Notional", "ratio"})
    EXPECT_EQ(wr->log_view().find(word), std::string::npos) << word;
  // The recorder's output goes to its own log only.
  EXPECT_EQ(wr->log_view().find("Redede ready"), std::string::npos);

  // ---- an entry: the alert plays once ----
  w.sw_sound->setChecked(true);
  ASSERT_TRUE(run.enter_short_spread());
  ASSERT_TRUE(settle("the status card shows the spread", [&] { return text(w.lbl_z_sub) == "In Spread (Active)"; }));
  wr->pump(2s);  // more refreshes while still in the spread: no second alert
  EXPECT_EQ(wr->beeper->alerts, 1);

  // ---- stop while in the spread: asked; yes closes the positions and ends both workers ----
  const std::vector<pid_t> first = wr->worker_pids();
  ASSERT_EQ(first.size(), 2u);
  wr->dialogs->answers = {Answer::yes};
  QTest::mouseClick(w.btn_toggle, Qt::LeftButton);
  ASSERT_EQ(wr->dialogs->calls.size(), 1u);
  EXPECT_EQ(wr->dialogs->calls[0].title, "Active Trade Warning");
  EXPECT_FALSE(w.bot_running);
  EXPECT_TRUE(w.bot_processes.empty());
  for (pid_t pid : first) EXPECT_FALSE(pid_alive(pid)) << pid;
  ASSERT_TRUE(settle("the close of every position went through", [&] {
    return run.position("BTCUSDT") == 0.0 && run.position("ETHUSDT") == 0.0 &&
           wr->printed().find("All open positions force closed.") != std::string::npos;
  }));
  EXPECT_NE(wr->printed().find("Force closing "), std::string::npos);
  // The button follows at the next UI refresh, which a quick close may beat.
  EXPECT_TRUE(settle("the button offers the start again",
                     [&] { return w.btn_toggle->text() == "START BOT\n(SHUTDOWN)"; }));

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
  const std::size_t closes_before = wr->printed("Force closing ");
  wr->dialogs->answers = {Answer::yes};
  QTest::mouseClick(w.btn_panic, Qt::LeftButton);
  EXPECT_EQ(wr->dialogs->calls.back().title, "PANIC CLOSE");
  const std::size_t calls_before = wr->dialogs->calls.size();
  ASSERT_TRUE(settle("the panic close reports in a message box and the log view", [&] {
    return wr->dialogs->calls.size() > calls_before &&
           wr->log_view().find("No open positions to close.") != std::string::npos;
  }));
  EXPECT_EQ(wr->dialogs->calls.back().kind, "info");
  EXPECT_EQ(wr->dialogs->calls.back().text, "No open positions to close.");
  EXPECT_EQ(wr->printed("Force closing "), closes_before);
  EXPECT_EQ(orders_sent(), orders_before);
  EXPECT_TRUE(w.bot_running) << "a panic close leaves the workers running";

  // ---- in a spread again, panic: the positions are closed at market, reduce-only ----
  ASSERT_TRUE(run.enter_short_spread());
  EXPECT_NE(run.position("BTCUSDT"), 0.0);
  wr->dialogs->answers = {Answer::yes};
  QTest::mouseClick(w.btn_panic, Qt::LeftButton);
  ASSERT_TRUE(settle("the panic close flattens both legs and says so", [&] {
    return run.position("BTCUSDT") == 0.0 && run.position("ETHUSDT") == 0.0 &&
           wr->dialogs->calls.back().text == "All open positions force closed.";
  }));
  bool reduce_only_market = false;
  for (const auto& r : run.requests()) {
    const auto p = params_of(r);
    if (r.value("path", "") == "/fapi/v1/order" && p.count("type") && p.at("type") == "MARKET")
      reduce_only_market = p.count("reduceOnly") && p.at("reduceOnly") == "true";
  }
  EXPECT_TRUE(reduce_only_market);

  // ---- closing the window ends every worker and the program with status 0 ----
  const std::vector<pid_t> second = wr->worker_pids();
  ASSERT_EQ(second.size(), 2u);
  // The trader learns of the panic close only at its next position check:
  // while its last record still says IN SPREAD, closing asks first.
  const std::size_t questions_before = wr->dialogs->calls.size();
  wr->dialogs->answers = {Answer::yes};
  w.close();
  EXPECT_EQ(wr->exit_statuses, std::vector<int>{0});
  for (std::size_t i = questions_before; i < wr->dialogs->calls.size(); ++i)
    EXPECT_EQ(wr->dialogs->calls[i].title, "Active Trade Warning");
  for (pid_t pid : second) EXPECT_FALSE(pid_alive(pid)) << pid;
  EXPECT_TRUE(wr->worker_pids().empty());
}

}  // namespace
}  // namespace orvane::systest
