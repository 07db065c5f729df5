// Timed run of the control panel's window: construction to first paint, and
// the resident memory of the idle window. Offscreen platform, fake services
// (no workers, no key store of the desktop), the public-IP lookup pointed at
// a loopback port where nothing listens, so it fails at once.
//
//   bench_window [--runs N] [--idle-ms MS]
//
// The first window of the process is measured on its own (cold: fonts,
// styles and the platform plugin load then); the next N give the warm
// figures. The resident memory is read from /proc/self/status after the
// first window has been shown and left idle with its timers running.
//
// Prints one line per measurement; the last line is
//   result: cold_ms=<ms> warm_median_ms=<ms> warm_best_ms=<ms> idle_rss_mb=<MB> peak_rss_mb=<MB>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control_panel/gui_main.hpp"
#include "control_panel/theme.hpp"
#include "infrastructure/output.hpp"
#include "platform/key_store.hpp"
#include "tests/support/proc_stats.hpp"
#include "tests/support/test_support.hpp"

namespace cp = orvane::control_panel;

namespace {

class Dialogs final : public cp::Dialogs {
 public:
  Answer ask_yes_no_cancel(const std::string&, const std::string&) override { return Answer::cancel; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  void info(const std::string&, const std::string&) override {}
  void warning(const std::string&, const std::string&) override {}
  void error(const std::string&, const std::string&) override {}
};

class Launcher final : public cp::WorkerLauncher {
 public:
  std::unique_ptr<cp::WorkerHandle> start(cp::WorkerRole, const std::vector<std::string>&, const std::filesystem::path&,
                                          std::shared_ptr<cp::LogQueue>) override {
    throw std::runtime_error("no workers in the benchmark");
  }
};

class NoStatus final : public cp::StatusSource {
 public:
  std::optional<nlohmann::ordered_json> read() override { return std::nullopt; }
};

class Beeper final : public cp::Beeper {
 public:
  void play_trade_alert() override {}
};

class Desktop final : public cp::Desktop {
 public:
  bool open_folder(const std::filesystem::path&) override { return true; }
  std::optional<std::filesystem::path> desktop_folder() override { return std::nullopt; }
  void set_autostart(bool, const std::filesystem::path&, const std::filesystem::path&) override {}
};

cp::Services fake_services(const std::filesystem::path& app) {
  cp::Services s;
  s.app_dir = app;
  s.endpoints = orvane::exchange::Endpoints::defaults();
  // Nothing listens on port 9 of loopback: every lookup fails at once.
  s.endpoints.fapi_url = "http://127.0.0.1:9";
  s.endpoints.news_url = "http://127.0.0.1:9/rss";
  s.endpoints.ip_url = "http://127.0.0.1:9/";
  s.dialogs = std::make_shared<Dialogs>();
  s.launcher = std::make_shared<Launcher>();
  s.key_store = std::make_shared<orvane::platform::InMemoryKeyStore>();
  s.recorder_detected = [] { return false; };
  s.open_status_source = []() -> std::unique_ptr<cp::StatusSource> { return std::make_unique<NoStatus>(); };
  s.make_web_getter = [] { return std::make_unique<orvane::exchange::WebGetter>(); };
  s.make_exchange_client = [endpoints = s.endpoints](const std::string& key, const std::string& secret) {
    return std::make_unique<orvane::exchange::BlockingClient>(
        orvane::exchange::ClientOptions::from_endpoints(endpoints, key, secret));
  };
  s.beeper = std::make_shared<Beeper>();
  s.desktop = std::make_shared<Desktop>();
  s.sleep_for = [](std::chrono::milliseconds, std::stop_token stop) { return !stop.stop_requested(); };
  s.executable = app / "orvane";
  s.exit_process = [](int) {};
  s.start_background_threads = false;
  s.arm_timers = true;
  return s;
}

// Watches for the first paint of any widget of one window.
class FirstPaint final : public QObject {
 public:
  QWidget* window = nullptr;
  bool seen = false;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!seen && e->type() == QEvent::Paint && window) {
      auto* w = qobject_cast<QWidget*>(o);
      if (w && w->window() == window) seen = true;
    }
    return false;
  }
};

// Construction, show, events until the first paint; milliseconds.
double construct_to_first_paint(const std::filesystem::path& app, FirstPaint& watch,
                                std::unique_ptr<cp::PairsTraderGUI>& out) {
  QElapsedTimer t;
  t.start();
  auto w = std::make_unique<cp::PairsTraderGUI>(fake_services(app));
  watch.window = w.get();
  watch.seen = false;
  w->show();
  while (!watch.seen) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
  out = std::move(w);
  return ms;
}

// A "/proc/self/status" value in MB.
double status_mb(const char* field) { return static_cast<double>(orvane::test::proc_status_kb("self", field)) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int idle_ms = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle-ms") idle_ms = std::max(0, std::atoi(argv[++i]));
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The window's own lines (a failed lookup, a missing settings file) are
  // not the benchmark's output.
  orvane::test::NullSink silent;
  orvane::set_out(silent);
  orvane::set_err(silent);

  // Qt's own notes (the offscreen plugin's) are not the benchmark's output.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  QApplication app(argc, argv);
  cp::apply_appearance(app, "Dark");
  FirstPaint watch;
  app.installEventFilter(&watch);
  orvane::test::TempDir dir(true);

  std::unique_ptr<cp::PairsTraderGUI> window;
  const double cold = construct_to_first_paint(dir.path(), watch, window);
  std::printf("cold construction to first paint: %.1f ms\n", cold);

  // Idle with its timers running.
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < idle_ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  const double rss = status_mb("VmRSS");
  const double peak = status_mb("VmHWM");
  std::printf("idle window: VmRSS %.1f MB, VmHWM %.1f MB\n", rss, peak);
  window.reset();

  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) {
    warm.push_back(construct_to_first_paint(dir.path(), watch, window));
    window.reset();
    QApplication::processEvents();
  }
  std::sort(warm.begin(), warm.end());
  const double median = warm[warm.size() / 2];
  std::printf("warm construction to first paint: median %.1f ms, best %.1f ms, worst %.1f ms over %zu runs\n", median,
              warm.front(), warm.back(), warm.size());
  std::printf("result: cold_ms=%.1f warm_median_ms=%.1f warm_best_ms=%.1f idle_rss_mb=%.1f peak_rss_mb=%.1f\n", cold,
              median, warm.front(), rss, peak);
  return 0;
}
