/*
 * Runs the real window inside the test process and lets a test wait on it and read back what it
 * did. The constructor starts the fakes, sets the environment, redirects the output and builds the
 * services; only then can open() create the window from them. Nothing here runs a Qt event loop of
 * its own, so the window's timers advance only while settle() or pump() processes events. Printed
 * text collects in the sink behind a lock, while the log view is a copy that settle() refreshes.
 */
#include "tests/system/window_run.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"
#include "tests/support/proc_stats.hpp"

extern char** environ;

namespace orvane::systest {

// Everything the window prints, kept in the run's output folder, so the
// secret scan reads it with the workers' output.
class CapturedOutput final : public OutputSink {
 public:
  explicit CapturedOutput(const fs::path& path) : out_(path, std::ios::binary | std::ios::app) {}
  void write(std::string_view text) override {
    std::lock_guard lock(m_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing on each write keeps the file as complete as text_, so flush() has nothing left to
    // do.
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

WindowRun::WindowRun(SystemRun& run) : run_(run) {
  run_.start_fakes();
  // The window's process environment is what its workers inherit: only the
  // run's addresses and block names, never the developer's own.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("VELMORA_", 0) == 0 || name.rfind("BINANCE_", 0) == 0) env_unset(name);
  }
  env_set("VELMORA_FAPI_URL", run_.rest_url());
  env_set("VELMORA_FSTREAM_URL", run_.stream_url());
  env_set("VELMORA_SHM_SUFFIX", run_.shm_suffix());

  // Installed before the services are made, so that what they print while being built is kept too.
  sink_ = std::make_unique<CapturedOutput>(run_.root() / "out" / "window.txt");
  set_out(*sink_);
  set_err(*sink_);

  exchange::Endpoints endpoints = exchange::Endpoints::defaults();
  endpoints.fapi_url = run_.rest_url();
  endpoints.fstream_url = run_.stream_url();
  // Nothing answers here: the banner and the headlines fail at once.
  endpoints.news_url = "http://127.0.0.1:9/rss";
  endpoints.ip_url = "http://127.0.0.1:9/";
  services = control_panel::make_real_services(run_.app(), endpoints);
  // The fakes replace the real parts before open(), which hands services to the window's
  // constructor.
  services.dialogs = dialogs;
  services.beeper = beeper;
  services.desktop = desktop;
  services.key_store = key_store;
  key_store->write("BINANCE_API_KEY", run_.api_key());
  key_store->write("BINANCE_API_SECRET", run_.api_secret());
  services.executable = run_.app() / "orvane";
  services.launcher = control_panel::make_worker_launcher(run_.app() / "orvane");
  // Recording the status instead of exiting lets the test process outlive a closed window and
  // check the value.
  services.exit_process = [this](int status) { exit_statuses.push_back(status); };
}

WindowRun::~WindowRun() {
  // The workers stop while the window still exists and the sink is still installed, so their last
  // lines are captured. The console comes back before the sink member is destroyed.
  if (window_) {
    window_->stop_bot();
    window_.reset();
  }
  set_out(console_out());
  set_err(console_err());
}

control_panel::PairsTraderGUI& WindowRun::open() {
  window_ = std::make_unique<control_panel::PairsTraderGUI>(services);
  window_->show();
  return *window_;
}

::testing::AssertionResult WindowRun::settle(const std::string& what, const std::function<bool()>& done,
                                             std::chrono::seconds limit) {
  const auto text = [](QLabel* l) { return l->text().toStdString(); };
  // The text appended below is built after the wait ends, on success as well, so it shows the
  // final state and needs open() to have been called.
  return run_.wait_until(
             what,
             [&] {
               QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
               // Copied after the events and before done(), so a condition on log_view() sees the
               // current text.
               if (window_) log_view_ = window_->txt_logs->toPlainText().toStdString();
               return done();
             },
             limit)
         << "\ndashboard: status card '" << text(window_->lbl_z_sub) << "', leg A '" << text(window_->val_mark_a)
         << "', leg B '" << text(window_->val_mark_b) << "', z '" << text(window_->val_z) << "', balance '"
         << text(window_->val_balance) << "', pnl '" << text(window_->val_pnl) << "'\nlog view:\n"
         << log_view_ << "\nthe window printed:\n"
         << sink_->text();
}

void WindowRun::pump(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // Each round sleeps at least 20 ms, so 400 ms gives at most about 20 rounds.
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string WindowRun::printed() const { return sink_->text(); }

std::size_t WindowRun::printed(const std::string& line) const {
  const std::string all = sink_->text();
  std::size_t n = 0;
  // Counts substrings, not whole lines, and stepping by one includes overlaps: "aa" occurs twice
  // in "aaa".
  for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
  return n;
}

std::vector<pid_t> WindowRun::worker_pids() const {
  const fs::path exe = run_.app() / "orvane";
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto stat = test::proc_stat_fields(std::stoi(name));
    // Keeps direct children only, and drops zombies, which stay in /proc until they are reaped.
    if (stat.size() < 2 || stat[0] == "Z" || std::stoi(stat[1]) != self) continue;
    std::error_code ec;
    // With the error code, a process that ends meanwhile yields an empty path, which matches
    // nothing, instead of an exception.
    if (fs::read_symlink(entry.path() / "exe", ec) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace orvane::systest
