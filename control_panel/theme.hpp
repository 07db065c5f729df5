#pragma once
// The window's two appearances, "Dark" (every start) and "Light": the
// toolkit colours of every widget whose colours the window does not set
// itself (window and page backgrounds, default buttons, entries, menus,
// switches, text boxes, message boxes), in a blue accent. Colours a widget
// sets itself (widgets.hpp) stay as they are. Switches (QCheckBox) are drawn
// as a track with a knob, off on the left and on on the right.

#include <QString>

class QApplication;

namespace orvane::control_panel {

struct ThemeColours {
  QString window;
  QString text;
  QString button;
  QString button_hover;
  QString button_text;
  QString entry;
  QString entry_border;
  QString entry_text;
  QString disabled_text;
  QString textbox;
  QString switch_off;
  QString switch_on;
  QString switch_knob;
};

ThemeColours theme_colours(const QString& mode);
// "Dark" or "Light" for the whole application; anything else is "Dark".
void apply_appearance(QApplication& app, const QString& mode);
// The mode applied last.
QString current_appearance();

}  // namespace orvane::control_panel
