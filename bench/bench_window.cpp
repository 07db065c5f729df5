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

#include "bench/quiet_services.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/theme.hpp"
#include "infrastructure/output.hpp"
#include "tests/support/proc_stats.hpp"
#include "tests/support/test_support.hpp"

namespace cp = orvane::control_panel;

namespace {

cp::Services fake_services(const std::filesystem::path& app) {
  cp::Services s = orvane::bench::quiet_services(app);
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
