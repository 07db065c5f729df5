// The desktop around the window: the file manager, the desktop folder and
// the "start with login" entry.
#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <stdexcept>

#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "platform/autostart.hpp"

namespace orvane::control_panel {
namespace {

class XdgDesktop final : public Desktop {
 public:
  // UI thread: the desktop's URL handler (xdg-open) is started and not
  // waited for.
  bool open_folder(const std::filesystem::path& folder) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(folder.string()))));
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
};

}  // namespace

std::shared_ptr<Desktop> make_desktop() { return std::make_shared<XdgDesktop>(); }

}  // namespace orvane::control_panel
