#pragma once
// Small builders shared by the page builders: fonts, labels, frames and
// buttons in the toolkit look the pages are written for, with the colours
// the window sets itself kept in a per-widget style that the theme switch
// leaves alone.

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace orvane::control_panel {

// A font of `px` pixels; `family` empty = the toolkit's default family.
QFont ui_font(int px, bool bold = false, bool italic = false, const QString& family = {});
inline QFont inter_font(int px, bool bold = false, bool italic = false) { return ui_font(px, bold, italic, "Inter"); }

// The colours a widget sets itself. Empty = the theme's. "transparent" is a
// colour like any other.
struct WidgetStyle {
  QString fill;
  QString hover_fill;
  QString text;
  QString border;
  int border_width = 0;
  int radius = -1;  // -1: the theme's
  int min_height = 0;
  // Further declarations for the widget's rule ("text-align: left;").
  QString extra;
};

// Applies `style` to `w` alone (a selector on a style id of its own, so a
// later objectName does not detach it), replacing its earlier style.
void set_style(QWidget* w, const WidgetStyle& style);
WidgetStyle style_of(const QWidget* w);
// Changes one part and re-applies.
void set_fill(QWidget* w, const QString& colour);
void set_text_colour(QWidget* w, const QString& colour);
void set_border_colour(QWidget* w, const QString& colour);

// A label showing `text` as plain text (never markup).
QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour = {});
// A frame with a fill ("transparent" by default) and corner radius.
QFrame* make_frame(QWidget* parent, const QString& fill = "transparent", int radius = 0);
QPushButton* make_button(QWidget* parent, const QString& text, const WidgetStyle& style, const QFont& font = ui_font(13));

// A page's widgets stacked from the top, each at the left edge with 20 px
// before it, with the space given above and below (spaces of neighbours add
// up, as the toolkit's packing does).
class PageColumn {
 public:
  explicit PageColumn(QWidget* page);
  // `fill`: the widget takes the page's width (less 20 px on each side).
  void add(QWidget* w, int above, int below, bool fill = false);
  // The space left over stays below the last widget.
  void end();

 private:
  QVBoxLayout* box_;
};

// Sets the objectName of a field to its field name.
template <class W>
W* named(W* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

}  // namespace orvane::control_panel
