// Export of the diagnostics log. Not built yet.
#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::export_diagnostics() {}

}  // namespace orvane::control_panel
