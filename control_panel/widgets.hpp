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
// How a label that shows live or outside text keeps to the room its layout
// gives it, so that no text ever widens the window.
struct Fit {
  // The text is broken at word boundaries into at most this many lines;
  // 0: no wrapping, each of the text's own lines stands alone.
  int wrap_lines = 0;
  // The font may shrink down to this pixel size to make the text fit; 0:
  // the font stays.
  int min_px = 0;
};

// A label that shows `text` whole when it fits, else in a smaller font (down
// to the fit's floor), else cut with an ellipsis at the end. text() keeps
// the whole text (tests and the accessibility interface read it); only the
// drawing is fitted. Its height stays what its own font and line count
// need, so a row of cards does not jump when a text changes.
class FittedLabel : public QLabel {
  Q_OBJECT

 public:
  FittedLabel(QWidget* parent, const Fit& fit);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return false; }
  // The text as drawn at the label's present width ("" when nothing fits).
  QString shown_text() const;
  // The pixel size of the font it is drawn with.
  int shown_px() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Layout {
    QFont font;
    QString text;
  };
  Layout fitted() const;
  int lines() const;
  Fit fit_;
};

// make_label for a FittedLabel.
FittedLabel* make_fitted_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour,
                               const Fit& fit);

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
