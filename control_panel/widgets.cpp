#include "control_panel/widgets.hpp"

#include <QHBoxLayout>
#include <QVariant>

#include <atomic>

namespace orvane::control_panel {
namespace {

constexpr char kStyleProperty[] = "orvaneStyle";

// A selector for `w` alone that survives a later change of its objectName
// (the builders name a field after making it).
QString style_selector(QWidget* w) {
  static std::atomic<int> next{0};
  constexpr char kStyleId[] = "orvaneStyleId";
  if (!w->property(kStyleId).isValid()) w->setProperty(kStyleId, QString::number(next++));
  return QStringLiteral("*[orvaneStyleId=\"%1\"]").arg(w->property(kStyleId).toString());
}

// Stored as a property so a later change of one colour keeps the others.
QVariantList to_variant(const WidgetStyle& s) {
  return {s.fill, s.hover_fill, s.text, s.border, s.border_width, s.radius, s.min_height, s.extra};
}

WidgetStyle from_variant(const QVariant& v) {
  WidgetStyle s;
  const auto list = v.toList();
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
  if (s.border_width > 0) {
    body += QStringLiteral("border: %1px solid %2;").arg(s.border_width).arg(s.border.isEmpty() ? "transparent" : s.border);
  } else if (!s.fill.isEmpty() && qobject_cast<QPushButton*>(w)) {
    body += "border: none;";
  }
  if (s.radius >= 0) body += QStringLiteral("border-radius: %1px;").arg(s.radius);
  if (s.min_height > 0) body += QStringLiteral("min-height: %1px;").arg(s.min_height);
  body += s.extra;
  QString sheet = sel + " {" + body + "}";
  if (!s.hover_fill.isEmpty()) sheet += sel + ":hover { background-color: " + s.hover_fill + "; }";
  w->setProperty(kStyleProperty, to_variant(s));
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

PageColumn::PageColumn(QWidget* page) : box_(new QVBoxLayout(page)) {
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(0);
}

void PageColumn::add(QWidget* w, int above, int below, bool fill) {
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
