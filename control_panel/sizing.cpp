// The wallet sizing check. Not built yet.
#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::verify_sizing() {}

}  // namespace orvane::control_panel
