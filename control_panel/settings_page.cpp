// The strategy page and the settings file. Not built yet.
#include "control_panel/gui_main.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::_build_settings() {
  frm_settings = named(make_frame(centralWidget()), "frm_settings");
  frm_settings->hide();
}
void PairsTraderGUI::load_yaml_config() {}
void PairsTraderGUI::save_yaml_config() {}
void PairsTraderGUI::_on_strategy_change(const std::string&) {}
void PairsTraderGUI::fetch_binance_pairs() {}

}  // namespace orvane::control_panel
