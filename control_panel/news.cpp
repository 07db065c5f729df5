// Reference prices and headlines. Not built yet.
#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::fetch_tickers_news_loop() {}

}  // namespace orvane::control_panel
