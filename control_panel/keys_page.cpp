// The API keys page. Not built yet.
#include "control_panel/gui_main.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::_build_apikeys() {
  frm_keys = named(make_frame(centralWidget()), "frm_keys");
  frm_keys->hide();
}
void PairsTraderGUI::load_env_config() {}
void PairsTraderGUI::save_env_config() {}

}  // namespace orvane::control_panel
