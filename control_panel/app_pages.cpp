// The data, application settings and help pages. Not built yet.
#include "control_panel/gui_main.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::_build_history() {
  frm_history = named(make_frame(centralWidget()), "frm_history");
  frm_history->hide();
}
void PairsTraderGUI::_build_app_settings() {
  frm_app_settings = named(make_frame(centralWidget()), "frm_app_settings");
  frm_app_settings->hide();
}
void PairsTraderGUI::_build_help() {
  frm_help = named(make_frame(centralWidget()), "frm_help");
  frm_help->hide();
}
void PairsTraderGUI::open_history_folder() {}
void PairsTraderGUI::_on_theme_change(const std::string&) {}
void PairsTraderGUI::toggle_startup() {}
void PairsTraderGUI::toggle_sound() {}

}  // namespace orvane::control_panel
