// The control panel: `orvane` without a role.

#include <QApplication>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/workers.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/real_services.hpp"
#include "control_panel/theme.hpp"
#include "infrastructure/output.hpp"
#include "platform/process.hpp"

namespace orvane::app {
namespace {

// Without a display Qt would abort the process; say why and fail instead.
bool display_available() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

void run_control_panel(int argc, char** argv) {
  if (!display_available()) {
    print_err("orvane: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)");
    platform::exit_now(1);
  }
  std::unique_ptr<control_panel::PairsTraderGUI> window;
  try {
    static QApplication app(argc, argv);
    QApplication::setApplicationName("Orvane");
    control_panel::apply_appearance(app, "Dark");
    window = std::make_unique<control_panel::PairsTraderGUI>(control_panel::make_real_services(platform::app_dir()));
    window->show();
    QApplication::exec();
  } catch (const std::exception& e) {
    print_err(std::string("orvane: start-up failed: ") + e.what());
    platform::exit_now(1);
  }
  // The event loop returned by itself: the end is the same as closing.
  platform::exit_now(0);
}

}  // namespace orvane::app
