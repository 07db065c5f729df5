// The data, application settings and help pages.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <system_error>

#include "control_panel/gui_main.hpp"
#include "control_panel/theme.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/output.hpp"

namespace orvane::control_panel {
namespace {

// The Desktop Entry form of the switch starts the window at log-in on any
// desktop; the Windows build makes the Startup-folder shortcut.
#ifdef _WIN32
constexpr char kStartupCaption[] = "Start Bot on Windows Startup";
#else
constexpr char kStartupCaption[] = "Start Bot on Login";
#endif

constexpr char kHelpText[] =
    "Orvane Crypto Bot uses Statistical Arbitrage to trade correlated perpetual futures.\n\n"
    "Z-Score Metrics:\n"
    "- Live Z-Score: The current deviation from the mean.\n"
    "- Anchored Z-Score: Protects against extreme structural market breaks.\n\n"
    "Notional Sizing:\n"
    "The Notional setting represents the dollar value placed on EACH leg of the trade. A $160 setting means $160 "
    "Long and $160 Short simultaneously.";

QFrame* make_page(QWidget* parent, const char* name) {
  auto* page = named(make_frame(parent, "transparent", 0), name);
  page->hide();
  return page;
}

QPushButton* page_button(QWidget* parent, const QString& text, const QString& fill, const QString& hover) {
  WidgetStyle style;
  style.fill = fill;
  style.hover_fill = hover;
  auto* b = make_button(parent, text, style);
  b->setFixedWidth(250);
  return b;
}

}  // namespace

void PairsTraderGUI::_build_history() {
  frm_history = make_page(centralWidget(), "frm_history");
  PageColumn col(frm_history);
  col.add(make_label(frm_history, "Data & Diagnostics", ui_font(24, true)), 20, 20);
  auto* text = make_label(frm_history,
                          "Manage your trade history and export diagnostic logs for support.\n"
                          "Diagnostic logs are obfuscated to protect your proprietary mathematical algorithms.",
                          ui_font(14), color_text_muted);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setWordWrap(true);
  col.add(text, 0, 20, /*fill=*/true);
  auto* open = page_button(frm_history, QString::fromUtf8("\U0001F4C2 Open CSV History Folder"), "#2A2A2A", "#3A3A3A");
  connect(open, &QPushButton::clicked, this, [this] { open_history_folder(); });
  col.add(open, 10, 10);
  auto* exp = page_button(frm_history, QString::fromUtf8("\U0001F6E1\uFE0F Export Diagnostic Logs"), "#4A2000", "#5E2A00");
  connect(exp, &QPushButton::clicked, this, [this] { export_diagnostics(); });
  col.add(exp, 10, 10);
  col.end();
}

void PairsTraderGUI::_build_app_settings() {
  frm_app_settings = make_page(centralWidget(), "frm_app_settings");
  PageColumn col(frm_app_settings);
  col.add(make_label(frm_app_settings, "App Settings", ui_font(24, true)), 20, 20);
  col.add(make_label(frm_app_settings, "UI Theme:", ui_font(13)), 10, 0);

  // A combo box, as the page has it: typing a value and Enter picks it
  // only when it is one of the two.
  theme_combo = named(new QComboBox(frm_app_settings), "theme_combo");
  theme_combo->setEditable(true);
  theme_combo->setInsertPolicy(QComboBox::NoInsert);
  theme_combo->addItems({"Dark", "Light"});
  theme_combo->setCurrentText("Dark");
  theme_combo->setFont(ui_font(13));
  theme_combo->setFixedWidth(140);
  connect(theme_combo, &QComboBox::textActivated, this,
          [this](const QString& mode) { _on_theme_change(mode.toStdString()); });
  col.add(theme_combo, 0, 0);

  // Each switch acts on every change of its state, however it is made: a
  // click, the keyboard, or an assistive tool's toggle action (which sends
  // no click). The settings load sets sw_sound with its signals blocked, so
  // loading never saves.
  sw_startup = named(new QCheckBox(kStartupCaption, frm_app_settings), "sw_startup");
  sw_startup->setFont(ui_font(13));
  connect(sw_startup, &QCheckBox::toggled, this, [this] { toggle_startup(); });
  col.add(sw_startup, 20, 20);

  sw_sound = named(new QCheckBox("Enable Sound Alerts on Trade", frm_app_settings), "sw_sound");
  sw_sound->setFont(ui_font(13));
  connect(sw_sound, &QCheckBox::toggled, this, [this] { toggle_sound(); });
  col.add(sw_sound, 0, 20);
  col.end();
}

void PairsTraderGUI::_build_help() {
  frm_help = make_page(centralWidget(), "frm_help");
  PageColumn col(frm_help);
  col.add(make_label(frm_help, "Help & Support", ui_font(24, true)), 20, 20);
  auto* text = make_label(frm_help, kHelpText, ui_font(14));
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Its longest line is wider than the page: it wraps at the page's edge
  // rather than widening the window.
  text->setWordWrap(true);
  col.add(text, 10, 10, /*fill=*/true);
  col.end();
}

void PairsTraderGUI::open_history_folder() {
  // A folder that cannot be made ends the command silently; a desktop that
  // cannot open it says so, or the press would seem to do nothing.
  try {
    const auto folder = services_.app_dir / "data";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return;
    if (!services_.desktop) return;
    // The launcher may fail after the window has gone (tests): the box then
    // has no window to show over.
    QPointer<PairsTraderGUI> self(this);
    services_.desktop->open_folder(folder, [self, folder](const std::string& reason) {
      print("Failed to open the history folder: " + reason);
      if (self)
        self->services_.dialogs->error("Folder Not Opened",
                                       "The data folder could not be opened:\n" + folder.string() + "\n\n" + reason);
    });
  } catch (const std::exception& e) {
    print(std::string("Failed to open the history folder: ") + e.what());
  }
}

void PairsTraderGUI::_on_theme_change(const std::string& mode) {
  if (mode != "Dark" && mode != "Light") return;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
    apply_appearance(*app, QString::fromStdString(mode));
}

void PairsTraderGUI::toggle_startup() {
  // Silent either way; the switch keeps the position the user gave it.
  if (!services_.desktop) return;
  try {
    services_.desktop->set_autostart(sw_startup->isChecked(), services_.executable,
                                     services_.executable.parent_path());
  } catch (const std::exception&) {
  }
}

void PairsTraderGUI::toggle_sound() { save_yaml_config(); }

}  // namespace orvane::control_panel
