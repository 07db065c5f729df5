/*
 * Gives the whole application a light or dark look in three layers: a Fusion-based style that
 * paints combo boxes and check boxes itself, a palette and a style sheet. apply_appearance stores
 * the mode in g_mode and then installs the layers in that order, with colours from theme_colours.
 * The style holds no colours of its own; its paint methods look them up through g_mode each time.
 * For combo boxes, size, sub-rectangles and painting depend on the same constants and have to
 * change together.
 */
#include "control_panel/theme.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <utility>

namespace orvane::control_panel {
namespace {

// Shared by apply_appearance, which writes it, and the paint methods, which read it; "Dark" holds
// until the first call.
QString g_mode = "Dark";

constexpr int kSwitchWidth = 36;
constexpr int kSwitchHeight = 18;
constexpr int kComboHeight = 28;
constexpr int kComboButton = 24;
constexpr int kComboPadding = 8;

// Fusion, with the check box of a QCheckBox drawn as a switch in the
// colours of the current mode.
class AppStyle final : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the Fusion style passed to it.
  AppStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    // The same widget test as in drawPrimitive, so the switch gets its 36 by 18 space exactly
    // where it is drawn. Without a QCheckBox, as for check marks in item views, Fusion's size
    // stays.
    if (qobject_cast<const QCheckBox*>(widget)) {
      if (metric == PM_IndicatorWidth) return kSwitchWidth;
      if (metric == PM_IndicatorHeight) return kSwitchHeight;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    if (control != CC_ComboBox) return QProxyStyle::subControlRect(control, option, sub, widget);
    const QRect r = option->rect;
    switch (sub) {
      case SC_ComboBoxArrow:
        // QRect::right() is left + width - 1, hence the + 1. In a box 120 wide starting at 0, the
        // button starts at 119 + 1 - 24 = 96.
        return QRect(r.right() + 1 - kComboButton, r.top(), kComboButton, r.height());
      case SC_ComboBoxEditField:
        // For the same 120 by 28 box the text area starts at 8 and is 84 wide, ending 4 pixels
        // before the button; 3 pixels stay free above and below.
        return QRect(r.left() + kComboPadding, r.top() + 3, r.width() - kComboButton - kComboPadding - 4, r.height() - 6);
      case SC_ComboBoxFrame:
        return r;
      default:
        return QProxyStyle::subControlRect(control, option, sub, widget);
    }
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    if (type != CT_ComboBox) return QProxyStyle::sizeFromContents(type, option, contents, widget);
    // Adds back the 36 pixels of width that the edit field rectangle takes off, so contents 84
    // wide give a box of 120 and get their 84 again. Taller contents win over the minimum height:
    // 24 gives 30.
    return {contents.width() + kComboPadding + kComboButton + 4, std::max(kComboHeight, contents.height() + 6)};
  }

  // Combo boxes as entries with the arrow on a button at their right end.
  // The fill is the palette's (an entry's colour, or the widget's own).
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (control != CC_ComboBox || !combo) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const ThemeColours c = theme_colours(g_mode);
    // The 2 pixel border is centred on this outline, so an inset of 1 keeps its outer half inside
    // the widget.
    const QRectF frame = QRectF(option->rect).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(frame, 6, 6);
    const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
    // The painter is shared with whatever is drawn next; opacity, clip, pen and brush must not
    // leak out.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!(option->state & State_Enabled)) painter->setOpacity(0.5);
    painter->fillPath(shape, option->palette.base());
    // The button is filled as a plain rectangle, and the clip rounds its right corners.
    painter->setClipPath(shape);
    painter->fillRect(QRectF(arrow.left(), frame.top(), frame.right() - arrow.left(), frame.height()),
                      QColor(c.entry_border));
    // Clipping ends before the border is drawn, or the outer half of the stroke would be cut off.
    painter->setClipping(false);
    painter->strokePath(shape, QPen(QColor(c.entry_border), 2));
    const QPointF mid = QRectF(arrow).center();
    // A triangle 10 wide and 6 high, pointing down because y grows downwards.
    const QPointF points[] = {{mid.x() - 5, mid.y() - 3}, {mid.x() + 5, mid.y() - 3}, {mid.x(), mid.y() + 3}};
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(c.text));
    painter->drawPolygon(points, 3);
    painter->restore();
  }

  // A menu's text is an entry's text: the button text colour is white in
  // the light appearance, on a near-white fill.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (element != CE_ComboBoxLabel || !combo) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    // The option is const, so the colour is changed in a copy. color() reads the palette's current
    // group, which lets a disabled box keep its disabled text colour.
    QStyleOptionComboBox o(*combo);
    o.palette.setColor(QPalette::ButtonText, o.palette.color(QPalette::Text));
    QProxyStyle::drawControl(element, &o, painter, widget);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox || !qobject_cast<const QCheckBox*>(widget)) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    const ThemeColours c = theme_colours(g_mode);
    // A partly checked box does not carry State_On and is drawn as off.
    const bool on = option->state & State_On;
    // 36 by 18 becomes a track of 35 by 17, and half its height as radius makes the ends round.
    const QRectF track = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal r = track.height() / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!(option->state & State_Enabled)) painter->setOpacity(0.5);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(on ? c.switch_on : c.switch_off));
    painter->drawRoundedRect(track, r, r);
    const qreal knob = track.height() - 4;
    // The knob is 13 across with a gap of 2 to the track: at an origin of 0 it starts at 2.5 when
    // off and at 35.5 - 2 - 13 = 20.5 when on.
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    painter->setBrush(QColor(c.switch_knob));
    painter->drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    painter->restore();
  }
};

}  // namespace

// The values fill ThemeColours by position, so a new or moved field needs the same change in both
// lists; two swapped strings would still compile. A mode other than exactly "Light" gets the dark
// set.
ThemeColours theme_colours(const QString& mode) {
  if (mode == "Light") {
    return {"#EBEBEB", "#1A1A1A", "#3B8ED0", "#36719F", "#FFFFFF", "#F9F9FA", "#979DA2",
            "#1A1A1A", "#8C8C8C", "#FFFFFF", "#939BA2", "#3B8ED0", "#5C5C5C"};
  }
  return {"#242424", "#DCE4EE", "#1F6AA5", "#144870", "#DCE4EE", "#343638", "#565B5E",
          "#DCE4EE", "#7A7A7A", "#1D1E1E", "#4A4D50", "#1F6AA5", "#D5D9DE"};
}

void apply_appearance(QApplication& app, const QString& requested) {
  // Unknown requests fall back to "Dark", so current_appearance returns one of two names.
  const QString mode = requested == "Light" ? "Light" : "Dark";
  g_mode = mode;
  const ThemeColours c = theme_colours(mode);
  // The application takes ownership of the style and deletes the one it replaces, so each call
  // needs a new object.
  app.setStyle(new AppStyle);

  QPalette p;
  p.setColor(QPalette::Window, QColor(c.window));
  p.setColor(QPalette::WindowText, QColor(c.text));
  p.setColor(QPalette::Base, QColor(c.entry));
  p.setColor(QPalette::AlternateBase, QColor(c.window));
  p.setColor(QPalette::Text, QColor(c.entry_text));
  p.setColor(QPalette::Button, QColor(c.button));
  p.setColor(QPalette::ButtonText, QColor(c.button_text));
  p.setColor(QPalette::Highlight, QColor(c.switch_on));
  p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  p.setColor(QPalette::ToolTipBase, QColor(c.entry));
  p.setColor(QPalette::ToolTipText, QColor(c.entry_text));
  p.setColor(QPalette::PlaceholderText, QColor(c.disabled_text));
  // Has to follow the general setColor calls: the form without a group writes all groups and would
  // overwrite these disabled colours.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(c.disabled_text));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(c.disabled_text));
  app.setPalette(p);

  // The sheet styles only parts inside a combo box and a check box's text. A border or background
  // rule for QComboBox itself, or a rule for QCheckBox::indicator, would take the painting away
  // from AppStyle.
  QString sheet = R"(
QMainWindow, QDialog, QMessageBox { background-color: {window}; }
QLabel { color: {text}; background: transparent; }
QPushButton { background-color: {button}; color: {button_text}; border: none; border-radius: 6px; padding: 6px 14px; }
QPushButton:hover { background-color: {button_hover}; }
QLineEdit { background-color: {entry}; color: {entry_text}; border: 2px solid {entry_border}; border-radius: 6px; padding: 4px 6px; }
QComboBox QLineEdit { border: none; background: transparent; padding: 0px; }
QComboBox QAbstractItemView { background-color: {entry}; color: {entry_text}; selection-background-color: {button}; }
QCheckBox { color: {text}; spacing: 10px; }
QPlainTextEdit { background-color: {textbox}; color: {entry_text}; border: none; border-radius: 6px; }
QScrollBar:vertical { background: transparent; width: 10px; }
QScrollBar::handle:vertical { background: {entry_border}; border-radius: 4px; min-height: 20px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
)";
  const std::pair<const char*, QString> tokens[] = {
      {"{window}", c.window},         {"{text}", c.text},
      {"{button}", c.button},         {"{button_hover}", c.button_hover},
      {"{button_text}", c.button_text}, {"{entry}", c.entry},
      {"{entry_border}", c.entry_border}, {"{entry_text}", c.entry_text},
      {"{textbox}", c.textbox},       {"{switch_off}", c.switch_off},
      {"{switch_on}", c.switch_on},
  };
  // Each token includes its closing brace, so "{button}" cannot match inside "{button_text}" and
  // the order of the table does not matter. The sheet's own braces are followed by a space or line
  // end and stay untouched.
  for (const auto& [token, colour] : tokens) sheet.replace(QString::fromLatin1(token), colour);
  app.setStyleSheet(sheet);
}

QString current_appearance() { return g_mode; }

}  // namespace orvane::control_panel
