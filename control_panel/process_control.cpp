// Process control: starting and stopping the workers, the panic close.
// Not built yet: every command does nothing.
#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::toggle_bot() {}
void PairsTraderGUI::start_bot() {}
void PairsTraderGUI::stop_bot() {
  bot_processes.clear();
  bot_running = false;
}
void PairsTraderGUI::panic_action() {}
void PairsTraderGUI::force_close_all(const std::string&, const std::string&) {}

}  // namespace orvane::control_panel
