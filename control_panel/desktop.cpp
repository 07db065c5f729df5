// The desktop around the window: the file manager, the desktop folder and
// the "start with login" entry.
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "platform/autostart.hpp"
#include "platform/worker_process.hpp"

namespace orvane::control_panel {
namespace {

// How often the UI thread looks whether the launcher has ended.
constexpr int kLauncherPollMs = 100;

// The environment a launcher (and the file manager it starts) gets: the
// window's, without the API key and secret.
std::vector<std::string> launcher_environment() {
  std::vector<std::string> out;
  for (auto& entry : environment_block()) {
    if (entry.rfind("BINANCE_API_KEY=", 0) == 0 || entry.rfind("BINANCE_API_SECRET=", 0) == 0) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

class XdgDesktop final : public Desktop {
 public:
  explicit XdgDesktop(std::string launcher) : launcher_(std::move(launcher)) {}

  // UI thread. The launcher is started like a worker (its own session, no
  // descriptor of the window but 0-2) and not waited for; a timer watches
  // for its end, since one that finds nothing to open a folder with ends
  // with an error status rather than failing to start.
  void open_folder(const std::filesystem::path& folder,
                   std::function<void(const std::string&)> on_failure) override {
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(launcher_));
    if (found.isEmpty()) {
      on_failure(launcher_ + " was not found: nothing on this desktop opens folders (Debian: install xdg-utils)");
      return;
    }
    std::shared_ptr<platform::ChildProcess> child;
    try {
      platform::SpawnRequest request;
      request.executable = QFile::encodeName(found).toStdString();
      request.args = {folder.string()};
      request.environment = launcher_environment();
      child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(request));
    } catch (const std::exception& e) {
      on_failure(e.what());
      return;
    }
    auto* watch = new QTimer();
    watch->setInterval(kLauncherPollMs);
    QObject::connect(watch, &QTimer::timeout, watch,
                     [watch, child, on_failure = std::move(on_failure), launcher = launcher_] {
                       if (child->alive()) return;
                       watch->stop();
                       watch->deleteLater();
                       if (const auto code = child->exit_status()) {
                         if (*code != 0) on_failure(launcher + " ended with status " + std::to_string(*code));
                       } else if (const auto sig = child->end_signal()) {
                         on_failure(launcher + " was ended by signal " + std::to_string(*sig));
                       }
                     });
    watch->start();
  }

  // XDG_DESKTOP_DIR of user-dirs.dirs in the config home, else ~/Desktop.
  std::optional<std::filesystem::path> desktop_folder() override {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (dir.isEmpty()) return std::nullopt;
    return std::filesystem::path(QFile::encodeName(dir).toStdString());
  }

  void set_autostart(bool on, const std::filesystem::path& executable,
                     const std::filesystem::path& working_directory) override {
    const auto config_home = platform::xdg_config_home(env_get("XDG_CONFIG_HOME"), env_get("HOME"));
    if (!config_home) throw std::runtime_error("no home folder for the autostart entry");
    platform::set_autostart(on, platform::autostart_entry_path(*config_home), executable, working_directory);
  }

 private:
  std::string launcher_;
};

}  // namespace

std::shared_ptr<Desktop> make_desktop(std::string launcher) { return std::make_shared<XdgDesktop>(std::move(launcher)); }

}  // namespace orvane::control_panel
