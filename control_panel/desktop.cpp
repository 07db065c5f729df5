// The desktop around the window. Not built yet.
#include <stdexcept>

#include "control_panel/real_services.hpp"

namespace orvane::control_panel {
namespace {

class NoDesktop final : public Desktop {
 public:
  bool open_folder(const std::filesystem::path&) override { return false; }
  std::optional<std::filesystem::path> desktop_folder() override { return std::nullopt; }
  void set_autostart(bool, const std::filesystem::path&, const std::filesystem::path&) override {
    throw std::runtime_error("start with login is not part of this build yet");
  }
};

}  // namespace

std::shared_ptr<Desktop> make_desktop() { return std::make_shared<NoDesktop>(); }

}  // namespace orvane::control_panel
