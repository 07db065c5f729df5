#include "control_panel/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <utility>

namespace orvane::control_panel {
namespace {

QString g_mode = "Dark";

}  // namespace

ThemeColours theme_colours(const QString& mode) {
  if (mode == "Light") {
    return {"#EBEBEB", "#1A1A1A", "#3B8ED0", "#36719F", "#FFFFFF", "#F9F9FA", "#979DA2",
            "#1A1A1A", "#8C8C8C", "#FFFFFF", "#939BA2", "#3B8ED0"};
  }
  return {"#242424", "#DCE4EE", "#1F6AA5", "#144870", "#DCE4EE", "#343638", "#565B5E",
          "#DCE4EE", "#7A7A7A", "#1D1E1E", "#4A4D50", "#1F6AA5"};
}

void apply_appearance(QApplication& app, const QString& requested) {
  const QString mode = requested == "Light" ? "Light" : "Dark";
  g_mode = mode;
  const ThemeColours c = theme_colours(mode);
  if (auto* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);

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
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(c.disabled_text));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(c.disabled_text));
  app.setPalette(p);

  QString sheet = R"(
QMainWindow, QDialog, QMessageBox { background-color: {window}; }
QLabel { color: {text}; background: transparent; }
QPushButton { background-color: {button}; color: {button_text}; border: none; border-radius: 6px; padding: 6px 14px; }
QPushButton:hover { background-color: {button_hover}; }
QLineEdit { background-color: {entry}; color: {entry_text}; border: 2px solid {entry_border}; border-radius: 6px; padding: 4px 6px; }
QComboBox { background-color: {entry}; color: {entry_text}; border: 2px solid {entry_border}; border-radius: 6px; padding: 4px 8px; }
QComboBox QAbstractItemView { background-color: {entry}; color: {entry_text}; selection-background-color: {button}; }
QCheckBox { color: {text}; spacing: 10px; }
QCheckBox::indicator { width: 36px; height: 18px; border-radius: 9px; background-color: {switch_off}; }
QCheckBox::indicator:checked { background-color: {switch_on}; }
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
  for (const auto& [token, colour] : tokens) sheet.replace(QString::fromLatin1(token), colour);
  app.setStyleSheet(sheet);
}

QString current_appearance() { return g_mode; }

}  // namespace orvane::control_panel
