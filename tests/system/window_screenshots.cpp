// Pictures of every page of the real window against the fakes with live
// data: the dashboard while scanning and with a spread running, the strategy
// page in both of its layouts, the keys, data, settings and help pages, each
// in the dark and the light appearance; then the dashboard after the trader
// and after the recorder died (dark).
//
//   window_screenshots <folder>
//
// Meant to run on a display (tools/screenshots.sh starts it under Xvfb);
// the pictures are taken from the screen. On the offscreen platform the
// window renders itself instead.

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include <signal.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "control_panel/ratio_chart.hpp"
#include "control_panel/theme.hpp"
#include "tests/system/window_run.hpp"

namespace {

using namespace orvane;
using namespace orvane::systest;

// The whole screen, as a user sees it: a window that outgrew the screen
// shows cut off here, as it would there.
QPixmap take(control_panel::PairsTraderGUI& w) {
  if (QGuiApplication::platformName() == "offscreen") return w.grab();
  return w.screen()->grabWindow(0);
}

// The window's worker of `role` ("trader", "recorder"), or 0.
pid_t worker_pid(const WindowRun& wr, const std::string& role) {
  for (const pid_t pid : wr.worker_pids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("--worker=" + role) != std::string::npos) return pid;
  }
  return 0;
}

bool check(const ::testing::AssertionResult& r) {
  if (!r) std::fprintf(stderr, "window_screenshots: %s\n", r.message());
  return static_cast<bool>(r);
}

int shoot(const fs::path& folder) {
  SystemRun run;
  WindowRun wr(run);
  auto& w = wr.open();
  const auto text = [](QLabel* l) { return l->text().toStdString(); };

  w.toggle_bot();
  if (!check(run.wait_scanning())) return 1;
  if (!check(wr.settle("the dashboard fills", [&] {
        return text(w.lbl_z_sub) == "Scanning Market" && text(w.val_z) != "N/A" &&
               text(w.val_balance) != "No wallet data yet..." && w.chart_canvas->plotted();
      })))
    return 1;
  fs::create_directories(folder);
  int saved = 0;
  // As a user's pick: the menus act on an activated entry.
  const auto pick = [](QComboBox* menu, const QString& entry) {
    const int index = menu->findText(entry);
    menu->setCurrentIndex(index);
    emit menu->activated(index);
    emit menu->textActivated(entry);
  };
  bool kept_size = true;
  const auto save = [&](const std::string& name) {
    wr.pump(std::chrono::milliseconds(400));
    // The window keeps the size it opened with, whatever the page shows.
    if (w.size() != QSize(1200, 850)) {
      std::fprintf(stderr, "window_screenshots: %s: the window is %dx%d, not 1200x850\n", name.c_str(), w.width(),
                   w.height());
      kept_size = false;
    }
    const fs::path file = folder / (name + ".png");
    if (!take(w).save(QString::fromStdString(file.string()), "PNG")) {
      std::fprintf(stderr, "window_screenshots: could not write %s\n", file.c_str());
      return;
    }
    ++saved;
  };
  // While flat the anchored z-score reads "Gathering Data...".
  save("dark-dashboard-scanning");
  if (!check(run.enter_short_spread())) return 1;
  if (!check(wr.settle("the dashboard shows the spread", [&] { return text(w.lbl_z_sub) == "In Spread (Active)"; })))
    return 1;
  wr.pump(std::chrono::seconds(5));  // a few more chart points and log lines

  for (const char* theme : {"dark", "light"}) {
    pick(w.theme_combo, std::string(theme) == "dark" ? "Dark" : "Light");
    const std::string prefix = std::string(theme) + "-";
    w.select_frame("dashboard");
    save(prefix + "dashboard");
    w.select_frame("settings");
    save(prefix + "strategy");
    const QString preset = w.strategy_dropdown->currentText();
    pick(w.strategy_dropdown, "Custom Pairs");
    save(prefix + "strategy-custom");
    pick(w.strategy_dropdown, preset);
    for (const char* page : {"keys", "history", "app_settings", "help"}) {
      w.select_frame(page);
      save(prefix + page);
    }
  }
  pick(w.theme_combo, "Dark");

  // The dashboard after a worker died: the trader killed by its pid while
  // the recorder runs on, then (after a stop and a new start) the recorder.
  w.select_frame("dashboard");
  for (const std::string role : {"trader", "recorder"}) {
    if (role == "recorder") {
      w.stop_bot();
      w.toggle_bot();
      // The new trader takes the open spread over.
      if (!check(wr.settle("the trader runs again", [&] { return text(w.lbl_z_sub) == "In Spread (Active)"; })))
        return 1;
      wr.pump(std::chrono::seconds(3));
    }
    const pid_t pid = worker_pid(wr, role);
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
      std::fprintf(stderr, "window_screenshots: no %s to end\n", role.c_str());
      return 1;
    }
    const std::string shown = role == "trader" ? "Trader Ended" : "Recorder Ended";
    if (!check(wr.settle("the dashboard says the " + role + " ended",
                         [&] { return text(w.lbl_z_sub).rfind(shown, 0) == 0; })))
      return 1;
    save("dark-dashboard-" + role + "-ended");
  }
  std::printf("%d pictures in %s\n", saved, folder.c_str());
  return saved == 17 && kept_size ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshots <folder>\n");
    return 2;
  }
  QApplication app(argc, argv);
  orvane::control_panel::apply_appearance(app, "Dark");
  try {
    return shoot(fs::absolute(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_screenshots: %s\n", e.what());
    return 1;
  }
}
