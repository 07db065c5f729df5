/*
 * Builds styled Qt widgets and keeps each widget's own colours in a property on the widget itself,
 * so one colour can be changed later without losing the rest. The setters read that stored style,
 * alter one field and hand it back to set_style, which composes the whole sheet anew. FittedLabel
 * measures its text against its present width each time it paints, shrinking the font first and
 * cutting second, while its size hints rest on the label's own font and not on the fitted one.
 * PageColumn stacks rows in a vertical box; its end call belongs last, so that spare height
 * gathers at the bottom.
 */
#include "control_panel/widgets.hpp"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace orvane::control_panel {
namespace {

constexpr char kStyleProperty[] = "orvaneStyle";

// A selector for `w` alone that survives a later change of its objectName
// (the builders name a field after making it).
QString style_selector(QWidget* w) {
  static std::atomic<int> next{0};
  constexpr char kStyleId[] = "orvaneStyleId";
  // An id is given once and then kept, so each restyle of a widget yields the same selector, and
  // the shared counter gives the next widget another number.
  if (!w->property(kStyleId).isValid()) w->setProperty(kStyleId, QString::number(next++));
  return QStringLiteral("*[orvaneStyleId=\"%1\"]").arg(w->property(kStyleId).toString());
}

// Stored as a property so a later change of one colour keeps the others.
QVariantList to_variant(const WidgetStyle& s) {
  // from_variant reads these by position, so a new field has to be added in both places and in the
  // size check there.
  return {s.fill, s.hover_fill, s.text, s.border, s.border_width, s.radius, s.min_height, s.extra};
}

WidgetStyle from_variant(const QVariant& v) {
  WidgetStyle s;
  const auto list = v.toList();
  // A widget that was never styled has no such property; it reads as an empty list and gets the
  // default style.
  if (list.size() != 8) return s;
  s.fill = list[0].toString();
  s.hover_fill = list[1].toString();
  s.text = list[2].toString();
  s.border = list[3].toString();
  s.border_width = list[4].toInt();
  s.radius = list[5].toInt();
  s.min_height = list[6].toInt();
  s.extra = list[7].toString();
  return s;
}

}  // namespace

QFont ui_font(int px, bool bold, bool italic, const QString& family) {
  QFont f;
  if (!family.isEmpty()) f.setFamilies({family});
  f.setPixelSize(px);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

void set_style(QWidget* w, const WidgetStyle& s) {
  const QString sel = style_selector(w);
  QString body;
  if (!s.fill.isEmpty()) body += "background-color: " + s.fill + ";";
  if (!s.text.isEmpty()) body += "color: " + s.text + ";";
  // A width without a colour still takes its room, as a transparent border, so giving it a colour
  // later moves nothing.
  if (s.border_width > 0) {
    body += QStringLiteral("border: %1px solid %2;").arg(s.border_width).arg(s.border.isEmpty() ? "transparent" : s.border);
  } else if (!s.fill.isEmpty() && qobject_cast<QPushButton*>(w)) {
    // Qt may not show a push button's background colour while the native border is in place, so a
    // filled button drops it outright.
    body += "border: none;";
  }
  if (s.radius >= 0) body += QStringLiteral("border-radius: %1px;").arg(s.radius);
  if (s.min_height > 0) body += QStringLiteral("min-height: %1px;").arg(s.min_height);
  body += s.extra;
  QString sheet = sel + " {" + body + "}";
  if (!s.hover_fill.isEmpty()) sheet += sel + ":hover { background-color: " + s.hover_fill + "; }";
  w->setProperty(kStyleProperty, to_variant(s));
  // Setting a sheet makes Qt work out the widget's style again, so an unchanged one is skipped.
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

WidgetStyle style_of(const QWidget* w) { return from_variant(w->property(kStyleProperty)); }

void set_fill(QWidget* w, const QString& colour) {
  auto s = style_of(w);
  s.fill = colour;
  set_style(w, s);
}

void set_text_colour(QWidget* w, const QString& colour) {
  auto s = style_of(w);
  s.text = colour;
  set_style(w, s);
}

// With a border width of 0 the colour is stored but nothing is drawn until a width is set.
void set_border_colour(QWidget* w, const QString& colour) {
  auto s = style_of(w);
  s.border = colour;
  set_style(w, s);
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font);
  if (!colour.isEmpty()) set_text_colour(l, colour);
  return l;
}

FittedLabel::FittedLabel(QWidget* parent, const Fit& fit) : QLabel(parent), fit_(fit) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

// With wrapping this is the limit itself, even for a shorter text, so the height stays put;
// without it, a text with one newline gives 2.
int FittedLabel::lines() const {
  if (fit_.wrap_lines > 0) return fit_.wrap_lines;
  return std::max<int>(1, static_cast<int>(text().count(QLatin1Char('\n'))) + 1);
}

namespace {

constexpr int kUnbounded = 1 << 20;

// The room `text` takes when drawn with `flags` into a box `width` wide, as
// the painter lays it out.
QRect needed(const QFontMetrics& fm, int width, int flags, const QString& text) {
  return fm.boundingRect(QRect(0, 0, width, kUnbounded), flags, text);
}

// The height of `n` lines of text in this font.
int lines_height(const QFontMetrics& fm, int n) {
  // The lines are measured together, so the spacing between them counts; any n below 2 measures
  // one line.
  QString probe = QStringLiteral("Xg");
  for (int i = 1; i < n; ++i) probe += QStringLiteral("\nXg");
  return needed(fm, kUnbounded, 0, probe).height();
}

// `line` cut at the end with an ellipsis so that it takes at most `width`.
QString cut(const QFontMetrics& fm, const QString& line, int width) {
  // The elided text is measured again the way the painter lays it out, and the room offered
  // shrinks by 2 px until that fits. A width of 0 or less gives an empty text.
  for (int w = width; w > 0; w -= 2) {
    const QString e = fm.elidedText(line, Qt::ElideRight, w);
    if (needed(fm, kUnbounded, 0, e).width() <= width) return e;
  }
  return {};
}

}  // namespace

QSize FittedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  const QMargins m = contentsMargins();
  // A wrapping label also asks for its text unwrapped; the layout may give less, down to
  // minimumSizeHint.
  const int width = needed(fm, kUnbounded, 0, text()).width();
  return {width + m.left() + m.right() + 2 * margin(), lines_height(fm, lines()) + m.top() + m.bottom() + 2 * margin()};
}

QSize FittedLabel::minimumSizeHint() const {
  // Room for a letter and an ellipsis: anything narrower is cut, never the
  // window widened.
  const QFontMetrics fm(font());
  QSize s = sizeHint();
  s.setWidth(std::min(s.width(), needed(fm, kUnbounded, 0, QStringLiteral("W\u2026")).width()));
  return s;
}

FittedLabel::Layout FittedLabel::fitted() const {
  const QRect room = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  const QString whole = text();
  const bool wrap = fit_.wrap_lines > 0;
  const int flags = wrap ? int(Qt::TextWordWrap) : 0;
  QFont f = font();
  // A font sized in points reports a pixel size of -1, so the size is then taken from the resolved
  // font.
  const int base = f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize();
  // Held at the base, or the loop would not run: base 16 with min_px 12 tries 16 down to 12, base
  // 13 with min_px 16 tries 13 once.
  const int floor = fit_.min_px > 0 ? std::min(fit_.min_px, base) : base;
  for (int px = base; px >= floor; --px) {
    f.setPixelSize(px);
    const QFontMetrics fm(f);
    const QRect need = needed(fm, room.width(), flags, whole);
    // Wrapping does not break a single long word, so the width is checked in both modes.
    if (need.width() <= room.width() && (!wrap || need.height() <= lines_height(fm, fit_.wrap_lines)))
      return {f, whole};
  }
  // Still too long at the floor: cut at the end, with an ellipsis.
  f.setPixelSize(floor);
  const QFontMetrics fm(f);
  if (wrap) {
    // Whole words as long as they fit; the last line takes the rest, cut.
    QString out;
    // Newlines and runs of spaces become single spaces, so each break below drops exactly one
    // character.
    QString rest = whole.simplified();
    for (int line = 1; line < fit_.wrap_lines && !rest.isEmpty(); ++line) {
      int take = 0;
      for (int at = rest.indexOf(QLatin1Char(' ')); at >= 0; at = rest.indexOf(QLatin1Char(' '), at + 1)) {
        if (needed(fm, kUnbounded, 0, rest.left(at)).width() > room.width()) break;
        take = at;
      }
      // The first word alone is too wide, or no space is left to break at; what remains is cut on
      // this line.
      if (take == 0) break;
      out += rest.left(take) + QLatin1Char('\n');
      rest = rest.mid(take + 1);
    }
    return {f, out + cut(fm, rest, room.width())};
  }
  QStringList shown;
  for (const QString& line : whole.split(QLatin1Char('\n'))) shown << cut(fm, line, room.width());
  return {f, shown.join(QLatin1Char('\n'))};
}

QString FittedLabel::shown_text() const { return fitted().text; }

int FittedLabel::shown_px() const { return fitted().font.pixelSize(); }

void FittedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // Draws the background and border of the style sheet, which an own paintEvent would otherwise
  // lose.
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  const Layout shown = fitted();
  painter.setFont(shown.font);
  const QRect room = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  // Wraps under the same flag as fitted(), so lines break where they were measured.
  const int flags = int(alignment()) | (fit_.wrap_lines > 0 ? int(Qt::TextWordWrap) : 0);
  style()->drawItemText(&painter, room, flags, palette(), isEnabled(), shown.text, foregroundRole());
}

FittedLabel* make_fitted_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour,
                               const Fit& fit) {
  auto* l = new FittedLabel(parent, fit);
  l->setText(text);
  l->setFont(font);
  if (!colour.isEmpty()) set_text_colour(l, colour);
  return l;
}

QFrame* make_frame(QWidget* parent, const QString& fill, int radius) {
  auto* f = new QFrame(parent);
  WidgetStyle s;
  s.fill = fill;
  s.radius = radius;
  set_style(f, s);
  return f;
}

QPushButton* make_button(QWidget* parent, const QString& text, const WidgetStyle& style, const QFont& font) {
  auto* b = new QPushButton(text, parent);
  b->setFont(font);
  b->setCursor(Qt::PointingHandCursor);
  set_style(b, style);
  return b;
}

// Making the layout with the page as its parent installs it there, so Qt owns it and box_ just
// refers to it.
PageColumn::PageColumn(QWidget* page) : box_(new QVBoxLayout(page)) {
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(0);
}

void PageColumn::add(QWidget* w, int above, int below, bool fill) {
  // A widget with 8 below, followed by one with 4 above, ends up 12 px from it.
  box_->addSpacing(above);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(20, 0, fill ? 20 : 0, 0);
  row->addWidget(w);
  if (!fill) row->addStretch(1);
  box_->addLayout(row);
  box_->addSpacing(below);
}

void PageColumn::end() { box_->addStretch(1); }

}  // namespace orvane::control_panel
