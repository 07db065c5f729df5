// Live status and timers. Not built yet: the passes do nothing.
#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::shm_tail_loop(std::stop_token) {}
void PairsTraderGUI::ping_loop(std::stop_token) {}
void PairsTraderGUI::shm_tail_pass() {}
void PairsTraderGUI::ping_pass() {}
void PairsTraderGUI::update_ui_loop() {}
void PairsTraderGUI::update_chart_loop() {}

}  // namespace orvane::control_panel
