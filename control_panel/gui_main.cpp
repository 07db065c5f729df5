/*
 * Builds the main window around a grid with the sidebar in column 0 and one page at a time in
 * column 1, and looks after its background threads and its closing. The constructor builds the
 * sidebar and the pages, selects the dashboard, loads the saved configuration and then starts the
 * loops. A sidebar click goes to select_frame, which swaps the page in the grid. Threads started
 * through start_thread sit in a list under threads_lock_, which the destructor empties and joins.
 * A close request passes from closeEvent to on_closing, which may put it off, drop it or end the
 * process.
 */
#include "control_panel/gui_main.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>

#include <array>

#include "control_panel/api_keys.hpp"
#include "control_panel/process_rules.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {
namespace {

constexpr char kSelected[] = "#2A2A2A";

}  // namespace

PairsTraderGUI::PairsTraderGUI(Services services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
  setObjectName("PairsTraderGUI");
  setWindowTitle("Orvane Crypto Bot by Kelmar");
  resize(1200, 850);

  auto* central = new QWidget(this);
  central->setObjectName("central");
  setCentralWidget(central);
  grid_ = new QGridLayout(central);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(0);
  // Row 0 and column 1 take the spare space while the sidebar keeps its fixed 220 pixels, so at
  // the opening width of 1200 the page gets 980.
  grid_->setRowStretch(0, 1);
  grid_->setColumnStretch(1, 1);

  _build_sidebar();
  _build_dashboard();
  _build_settings();
  _build_apikeys();
  _build_history();
  _build_app_settings();
  _build_help();

  // Has to follow the builders: select_frame uses the six page buttons and the six page frames
  // without a null check.
  select_frame("dashboard");
  load_env_config();
  load_yaml_config();
  fetch_tickers_news_loop();
  load_env_config();

  if (services_.start_background_threads) {
    start_thread([this](std::stop_token stop) { ping_loop(stop); });
    start_thread([this](std::stop_token stop) { shm_tail_loop(stop); });
  }
  update_ui_loop();
  update_chart_loop();
  // The window opens at its size and keeps the one the user gives it: no
  // text that arrives later makes its layout ask for more room than the
  // built pages did (long texts are fitted into their labels instead).
  centralWidget()->setMinimumSize(centralWidget()->minimumSizeHint());
}

PairsTraderGUI::~PairsTraderGUI() {
  // Only tests get here: the program ends through on_closing. Background
  // threads touch the window's fields, so they end before the fields do.
  std::list<BackgroundThread> threads;
  {
    // The list is swapped out under the lock but joined after its release, so a thread that needs
    // threads_lock_ on its way out cannot block the join.
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  // Stop is requested of every thread before clear() joins the first one, so they wind down side
  // by side and their waits do not add up.
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();
}

void PairsTraderGUI::start_thread(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threads_lock_);
  // Erasing an entry joins its jthread. The flag is set after the body has returned, so this join
  // is short even on the UI thread.
  threads_.remove_if([](const BackgroundThread& t) { return t.done->load(); });
  // Shared by the list entry and the thread's own closure, so the flag stays valid whichever of
  // the two goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), done](std::stop_token stop) {
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true); }
    } mark{*done};
    body(stop);
  });
  threads_.push_back({std::move(done), std::move(thread)});
}

void PairsTraderGUI::_build_sidebar() {
  sidebar = named(make_frame(centralWidget(), "#181818", 0), "sidebar");
  sidebar->setFixedWidth(220);
  grid_->addWidget(sidebar, 0, 0);
  auto* col = new QGridLayout(sidebar);
  col->setContentsMargins(0, 0, 0, 0);
  col->setVerticalSpacing(0);
  // The logo takes row 0 and the buttons rows 1 to 6; the empty row 9 absorbs the remaining height
  // and keeps them at the top.
  col->setRowStretch(9, 1);

  auto* logo = make_frame(sidebar);
  auto* logo_row = new QHBoxLayout(logo);
  logo_row->setContentsMargins(0, 0, 0, 0);
  logo_row->setSpacing(10);
  logo_row->addWidget(make_label(logo, QString::fromUtf8("\u25B2"), ui_font(24, true), color_cyan));
  logo_row->addWidget(make_label(logo, "ORVANE", ui_font(20, true), "white"));
  logo_row->addStretch(1);
  auto* logo_box = new QVBoxLayout();
  logo_box->setContentsMargins(20, 20, 20, 30);
  logo_box->addWidget(logo);
  col->addLayout(logo_box, 0, 0);

  struct Page {
    // Address of the window's member pointer, through which the loop below stores the button it
    // makes.
    QPushButton** field;
    const char* name;
    const char* text;
    const char* key;
  };
  const std::array<Page, 6> pages{{
      {&btn_dash, "btn_dash", "Dashboard", "dashboard"},
      {&btn_settings, "btn_settings", "Strategy && Config", "settings"},
      {&btn_keys, "btn_keys", "API Keys", "keys"},
      {&btn_history, "btn_history", "History", "history"},
      {&btn_settings_app, "btn_settings_app", "Settings", "app_settings"},
      {&btn_help, "btn_help", "Help", "help"},
  }};
  const QFont shared = ui_font(14);
  int row = 1;
  for (const auto& p : pages) {
    const bool dash = p.field == &btn_dash;
    WidgetStyle style;
    style.fill = dash ? kSelected : "transparent";
    style.hover_fill = "#2A2A2A";
    style.text = dash ? color_cyan : QString("white");
    style.radius = 6;
    style.min_height = 24;
    style.extra = "text-align: left; padding-left: 12px;";
    auto* b = named(make_button(sidebar, p.text, style, dash ? ui_font(14, true) : shared), p.name);
    *p.field = b;
    auto* box = new QVBoxLayout();
    box->setContentsMargins(20, 5, 20, 5);
    box->addWidget(b);
    col->addLayout(box, row++, 0);
    // The click handler captures its own copy, because p and pages are gone by the time a click
    // arrives.
    const std::string key = p.key;
    connect(b, &QPushButton::clicked, this, [this, key] { select_frame(key); });
  }
}

// The name must be one of the keys below. "keys", for example, fills btn_keys, clears the other
// five and shows frm_keys; an unknown name leaves no button filled and no page visible.
void PairsTraderGUI::select_frame(const std::string& name) {
  const std::array<std::pair<const char*, QPushButton*>, 6> buttons{{{"dashboard", btn_dash},
                                                                     {"settings", btn_settings},
                                                                     {"keys", btn_keys},
                                                                     {"history", btn_history},
                                                                     {"app_settings", btn_settings_app},
                                                                     {"help", btn_help}}};
  for (const auto& [key, button] : buttons) set_fill(button, name == key ? kSelected : "transparent");
  const std::array<std::pair<const char*, QFrame*>, 6> frames{{{"dashboard", frm_dash},
                                                                {"settings", frm_settings},
                                                                {"keys", frm_keys},
                                                                {"history", frm_history},
                                                                {"app_settings", frm_app_settings},
                                                                {"help", frm_help}}};
  for (const auto& [key, frame] : frames) {
    // The pages share one cell, so the old one leaves the grid before the new one enters. Removing
    // a widget from a layout does not hide it, hence the separate hide().
    grid_->removeWidget(frame);
    frame->hide();
  }
  for (const auto& [key, frame] : frames) {
    if (name == key) {
      grid_->addWidget(frame, 0, 1);
      frame->show();
    }
  }
}

void PairsTraderGUI::on_closing() {
  // During a save the request is just remembered, and neither the question nor the stop happens
  // yet.
  if (saving_) {
    close_after_save_ = true;
    return;
  }
  // Ending the workers leaves an open spread without its supervisor, as the
  // stop button does: the same question first.
  std::optional<ApiKeys> close_keys;
  std::vector<std::string> close_legs;
  if (toggle_action_now_() == ToggleAction::ask_active_trade) {
    if (!active_trade_stop_confirmed_()) return;
    // Keys and legs are collected before stop_bot, so the close further down works from what was
    // known while the trader still had its spread.
    close_keys = force_close_keys_();
    close_legs = force_close_legs_();
  }
  stop_bot();
  // force_close_all is called directly here and not through start_thread, so it holds up this
  // thread until it returns; the window is hidden before that wait.
  hide();
  // The close goes through before the program ends, which would cut it off.
  if (close_keys) force_close_all(close_keys->key, close_keys->secret, close_legs);
  if (services_.exit_process) services_.exit_process(0);
}

void PairsTraderGUI::closeEvent(QCloseEvent* event) {
  // The process ends in on_closing; a test's exit hook returns, and the
  // window then stays (hidden) for the test to look at.
  event->ignore();
  // May return with the window still open, when a save is running or the user declines the
  // question; the ignored event keeps Qt from closing it in those cases.
  on_closing();
}

}  // namespace orvane::control_panel
