// The trade alert. Not built yet: plays nothing.
#include "control_panel/real_services.hpp"

namespace orvane::control_panel {
namespace {

class SilentBeeper final : public Beeper {
 public:
  void play_trade_alert() override {}
};

}  // namespace

std::shared_ptr<Beeper> make_beeper() { return std::make_shared<SilentBeeper>(); }

}  // namespace orvane::control_panel
