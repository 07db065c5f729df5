// The dashboard page: built with the live status.
#include "control_panel/gui_main.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::_build_dashboard() {
  frm_dash = named(make_frame(centralWidget(), color_bg, 0), "frm_dash");
  frm_dash->hide();
  chart_data_ratio.assign(120, 0.0);
}

}  // namespace orvane::control_panel
