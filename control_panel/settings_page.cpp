// The strategy page and the settings file: the page, loading the file into
// it, saving it behind the pair-change limit and the hard cap, the template
// menu and the exchange's symbol list.
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control_panel/api_keys.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/settings_rules.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "infrastructure/user_settings.hpp"

namespace orvane::control_panel {
namespace {

constexpr char kTemplateOptimized[] = "BTC vs ETH (Optimized)";
constexpr char kTemplateCustom[] = "Custom Pairs";
constexpr char kSymbolA[] = "BTC/USDT:USDT";
constexpr char kSymbolB[] = "ETH/USDT:USDT";
constexpr char kRiskConservative[] = "Conservative (Hedge 0.5)";
constexpr char kRiskNeutral[] = "Pure Neutral (Hedge 1.0)";
// How often the save's wait looks whether the balance has arrived.
constexpr int kBalancePollMs = 15;

// Widgets sit one under the other, anchored left, with their vertical
// padding above and below (the page's 20 px at the sides is the layout's).
void pack(QVBoxLayout* col, QWidget* w, int above, int below, Qt::Alignment align = Qt::AlignLeft) {
  if (above > 0) col->addSpacing(above);
  col->addWidget(w, 0, align);
  if (below > 0) col->addSpacing(below);
}

std::string text_of(const QString& s) { return s.toStdString(); }

}  // namespace

void PairsTraderGUI::_build_settings() {
  frm_settings = named(make_frame(centralWidget()), "frm_settings");
  frm_settings->hide();
  auto* col = new QVBoxLayout(frm_settings);
  col->setContentsMargins(20, 0, 20, 0);
  col->setSpacing(0);
  const QFont body = ui_font(13);

  pack(col, make_label(frm_settings, "Strategy & Configuration", ui_font(24, true)), 20, 20);
  pack(col, make_label(frm_settings, "Select Predefined Strategy Template:", ui_font(14, true)), 0, 5);

  strategy_var = kTemplateOptimized;
  strategy_dropdown = named(new QComboBox(frm_settings), "strategy_dropdown");
  strategy_dropdown->setEditable(false);
  strategy_dropdown->addItems({kTemplateOptimized, kTemplateCustom});
  strategy_dropdown->setCurrentText(QString::fromStdString(strategy_var));
  strategy_dropdown->setFont(body);
  strategy_dropdown->setFixedSize(300, 28);
  // Every choice from the menu runs the command, also the one already shown.
  connect(strategy_dropdown, &QComboBox::activated, this, [this](int index) {
    strategy_var = text_of(strategy_dropdown->itemText(index));
    _on_strategy_change(strategy_var);
  });
  pack(col, strategy_dropdown, 0, 15);

  warn_frame = named(make_frame(frm_settings, "#4a3e00", 6), "warn_frame");
  auto* warn_col = new QVBoxLayout(warn_frame);
  warn_col->setContentsMargins(0, 10, 0, 10);
  auto* banner = make_label(warn_frame,
                            QString::fromUtf8("\u26A0\uFE0F CAUTION: BTC/USDT vs ETH/USDT is mathematically optimized.\n"
                                              "Selecting custom pairs enforces safe fallbacks (Z=3.0, Hedge=1.0)!"),
                            body, "yellow");
  banner->setAlignment(Qt::AlignCenter);
  warn_col->addWidget(banner, 0, Qt::AlignHCenter);
  pack(col, warn_frame, 10, 10, {});

  // Shown between the banner and the notional caption with "Custom Pairs".
  frm_symbols = named(make_frame(frm_settings), "frm_symbols");
  auto* sym_col = new QVBoxLayout(frm_symbols);
  sym_col->setContentsMargins(0, 0, 0, 0);
  sym_col->setSpacing(0);
  auto make_symbol_combo = [&](const char* name) {
    auto* c = named(new QComboBox(frm_symbols), name);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems({kSymbolA, kSymbolB});
    c->setFont(body);
    // The style sheet gives the inner entry the application's font.
    c->lineEdit()->setFont(body);
    c->setFixedSize(300, 28);
    return c;
  };
  pack(sym_col, make_label(frm_symbols, "Symbol A (USDT Perpetual):", body), 10, 0);
  combo_sym_a = make_symbol_combo("combo_sym_a");
  combo_sym_a->setEditText(kSymbolA);
  pack(sym_col, combo_sym_a, 0, 0);
  pack(sym_col, make_label(frm_symbols, "Symbol B (USDT Perpetual):", body), 10, 0);
  combo_sym_b = make_symbol_combo("combo_sym_b");
  combo_sym_b->setEditText(kSymbolB);
  pack(sym_col, combo_sym_b, 0, 0);
  col->addWidget(frm_symbols);
  frm_symbols->hide();

  pack(col, make_label(frm_settings, "Notional Per Leg ($):", body), 20, 0);
  auto* row = make_frame(frm_settings);
  auto* row_line = new QHBoxLayout(row);
  row_line->setContentsMargins(0, 0, 0, 0);
  row_line->setSpacing(0);
  entry_notional = named(new QLineEdit(row), "entry_notional");
  entry_notional->setFont(body);
  entry_notional->setFixedSize(200, 28);
  row_line->addWidget(entry_notional);
  row_line->addSpacing(10);
  WidgetStyle button_style;
  button_style.min_height = 16;
  btn_check_lim = named(make_button(row, "Verify Sizing Limits", button_style, body), "btn_check_lim");
  btn_check_lim->setFixedHeight(28);
  connect(btn_check_lim, &QPushButton::clicked, this, [this] { verify_sizing(); });
  row_line->addWidget(btn_check_lim);
  row_line->addStretch(1);
  pack(col, row, 0, 0, {});

  // The check's result can carry an exchange's error text: two lines of the
  // page at most.
  lbl_sizing_warn = named(make_fitted_label(frm_settings, "", body, "yellow", {.wrap_lines = 2}), "lbl_sizing_warn");
  lbl_sizing_warn->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pack(col, lbl_sizing_warn, 0, 0, {});

  pack(col, make_label(frm_settings, "Z-Score Entry Threshold (Optional Override):", body), 20, 0);
  entry_zthresh = named(new QLineEdit(frm_settings), "entry_zthresh");
  entry_zthresh->setFont(body);
  entry_zthresh->setFixedSize(300, 28);
  pack(col, entry_zthresh, 0, 0);

  pack(col, make_label(frm_settings, "Risk Mode (Hedge Ratio):", body), 20, 0);
  combo_risk_mode = named(new QComboBox(frm_settings), "combo_risk_mode");
  combo_risk_mode->setEditable(false);
  combo_risk_mode->addItems({kRiskConservative, kRiskNeutral});
  combo_risk_mode->setFont(body);
  combo_risk_mode->setFixedSize(300, 28);
  pack(col, combo_risk_mode, 0, 0);

  auto* save = named(make_button(frm_settings, "Save Settings", button_style, body), "btn_save_settings");
  save->setFixedSize(140, 28);
  connect(save, &QPushButton::clicked, this, [this] { save_yaml_config(); });
  pack(col, save, 30, 30);
  col->addStretch(1);

  if (services_.start_background_threads) start_thread([this](std::stop_token) { fetch_binance_pairs(); });
}

void PairsTraderGUI::show_symbols_(bool shown) { frm_symbols->setVisible(shown); }

void PairsTraderGUI::set_strategy_(const std::string& choice) {
  strategy_var = choice;
  // The menu only shows it: its command runs for the user's choices alone.
  const QSignalBlocker block(strategy_dropdown);
  strategy_dropdown->setCurrentText(QString::fromStdString(choice));
}

void PairsTraderGUI::load_yaml_config() {
  const UserSettingsView view = read_user_settings(services_.app_dir / kUserSettingsFile);
  if (!view.exists) return;
  if (view.symbol_a && view.symbol_b) {
    combo_sym_a->setEditText(QString::fromStdString(*view.symbol_a));
    combo_sym_b->setEditText(QString::fromStdString(*view.symbol_b));
    loaded_sym_a = *view.symbol_a;
    loaded_sym_b = *view.symbol_b;
    const bool optimized = *view.symbol_a == kSymbolA && *view.symbol_b == kSymbolB;
    set_strategy_(optimized ? kTemplateOptimized : kTemplateCustom);
    show_symbols_(!optimized);
  }
  if (view.notional_text && view.z_text && view.hedge_is_one.has_value()) {
    entry_notional->setText(QString::fromStdString(*view.notional_text));
    entry_zthresh->setText(QString::fromStdString(*view.z_text));
    combo_risk_mode->setCurrentText(*view.hedge_is_one ? kRiskNeutral : kRiskConservative);
  }
  if (view.sound_alerts.has_value()) {
    loaded_sound_alerts_ = *view.sound_alerts;
    // The switch belongs to the application settings page; setting it here
    // must not run its command, so loading never saves.
    if (sw_sound) {
      const QSignalBlocker block(sw_sound);
      sw_sound->setChecked(*view.sound_alerts);
    }
  }
  if (view.error) print("Failed to load yaml config: " + *view.error);
}

void PairsTraderGUI::save_yaml_config() {
  // The hard cap's wait keeps the window painting and its timers running,
  // so a save can be asked for meanwhile (the template menu or the sound
  // switch through the accessibility interface, clicks being held back):
  // that save runs after this one, with the page as it is then.
  if (saving_) {
    save_again_ = true;
    return;
  }
  saving_ = true;
  do {
    save_again_ = false;
    try {
      save_settings_once_();
    } catch (const std::exception& e) {
      print(std::string("Failed to save config: ") + e.what());
    } catch (...) {
      print("Failed to save config: unknown error");
    }
  } while (save_again_);
  saving_ = false;
  run_after_save_();
}

void PairsTraderGUI::run_after_save_() {
  if (std::exchange(close_after_save_, false)) {
    toggle_after_save_ = false;
    on_closing();
    return;
  }
  if (std::exchange(toggle_after_save_, false)) toggle_bot();
}

void PairsTraderGUI::save_settings_once_() {
  // Everything the save writes is read now: the page may change while the
  // hard cap waits for the balance.
  const std::string leg_a = text_of(combo_sym_a->currentText().trimmed());
  const std::string leg_b = text_of(combo_sym_b->currentText().trimmed());

  const PairChange change = check_pair_change(leg_a, leg_b, loaded_sym_a, loaded_sym_b, last_pair_change_time,
                                              services_.clock->wall());
  if (change.refused) {
    services_.dialogs->error("Rate Limit Error", rate_limit_text(change.wait_seconds));
    return;
  }

  const double hedge = hedge_ratio_for_risk_mode(text_of(combo_risk_mode->currentText()));
  const std::string notional_text = text_of(entry_notional->text());
  const std::string z_text = text_of(entry_zthresh->text());
  const bool sound = sw_sound ? sw_sound->isChecked() : loaded_sound_alerts_;

  // A leg the exchange does not list, or an entry no settings file may hold,
  // is refused with its field and value, before the hard cap asks the
  // exchange about it. Without the exchange's list (its fetch failed, or has
  // not answered yet) the legs pass as typed.
  std::shared_ptr<const std::vector<std::string>> listed;
  {
    std::lock_guard lock(live_lock);
    listed = fetched_pairs;
  }
  auto refused = unlisted_leg(leg_a, leg_b, listed.get());
  if (!refused) refused = refused_entry(notional_text, z_text);
  if (refused) {
    print("Failed to save config: " + refused->reason);
    services_.dialogs->error("Settings Not Saved", refused_entry_text(*refused));
    return;
  }

  if (const auto usage = hard_cap_check_usage_(notional_text); usage && hard_cap_exceeded(*usage)) {
    services_.dialogs->error("Hard Cap Exceeded", hard_cap_text(*usage));
    return;
  }

  auto real_of = [](const std::string& text) {
    const auto v = parse_py_float(text);
    if (!v) throw SettingsError("could not convert string to float: '" + text + "'");
    return *v;
  };
  UserSettings s;
  s.symbol_a = leg_a;
  s.symbol_b = leg_b;
  s.notional_per_leg = real_of(notional_text);
  s.z_entry_threshold = z_text.empty() ? 3.0 : real_of(z_text);
  s.hedge_ratio = hedge;
  s.sound_alerts = sound;
  write_user_settings(services_.app_dir / kUserSettingsFile, s);
  loaded_sound_alerts_ = sound;
  if (change.changed) {
    // Only a change the file now holds counts for the limit: a save refused
    // above (the hard cap, an entry) or failed changed nothing the trader
    // would start on.
    last_pair_change_time = services_.clock->wall();
    loaded_sym_a = leg_a;
    loaded_sym_b = leg_b;
  }
  print("Config Saved!");
}

std::optional<double> PairsTraderGUI::hard_cap_check_usage_(const std::string& notional_text) {
  try {
    const auto [key, secret] = keys_from_environment(services_.app_dir);
    if (key.empty() || secret.empty()) return std::nullopt;
    // A notional that is not a number skips the check, and the save then
    // refuses it: no need to ask the exchange first.
    const auto notional = parse_py_float(notional_text);
    if (!notional) return std::nullopt;
    const auto wallet = wallet_while_painting_(key, secret);
    if (!wallet) return std::nullopt;
    return hard_cap_usage(*notional, *wallet);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> PairsTraderGUI::wallet_while_painting_(const std::string& key, const std::string& secret) {
  struct Outcome {
    std::mutex lock;
    std::optional<double> wallet;
    std::atomic<bool> done{false};
  };
  auto outcome = std::make_shared<Outcome>();
  start_thread([outcome, key, secret, make_client = services_.make_exchange_client](std::stop_token) {
    std::optional<double> wallet;
    try {
      auto client = make_client(key, secret);
      wallet = usdt_total(client->fetch_balance(exchange::CallOptions{kBalanceTimeout}));
    } catch (...) {
      // Any failure skips the check.
    }
    {
      std::lock_guard lock(outcome->lock);
      outcome->wallet = wallet;
    }
    outcome->done = true;
  });
  // The window keeps painting while the exchange answers. Clicks and keys
  // wait until the save has ended (as in the key store's waits); a start,
  // stop or close that comes another way is held until then by the save.
  QEventLoop wait;
  QTimer poll;
  connect(&poll, &QTimer::timeout, &wait, [&] {
    if (outcome->done) wait.quit();
  });
  poll.start(kBalancePollMs);
  if (!outcome->done) wait.exec(QEventLoop::ExcludeUserInputEvents);
  std::lock_guard lock(outcome->lock);
  return outcome->wallet;
}

void PairsTraderGUI::_on_strategy_change(const std::string& choice) {
  if (choice.find("BTC vs ETH") != std::string::npos) {
    combo_sym_a->setEditText(kSymbolA);
    combo_sym_b->setEditText(kSymbolB);
    show_symbols_(false);
    save_yaml_config();
    print("Strategy changed to " + choice);
  } else if (choice == kTemplateCustom) {
    show_symbols_(true);
    print("Strategy changed to Custom Pairs. Please select symbols manually.");
  }
}

void PairsTraderGUI::fetch_binance_pairs() {
  try {
    auto getter = services_.make_web_getter();
    exchange::WebGetOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    const auto response = getter->get(services_.endpoints.fapi_url + "/fapi/v1/exchangeInfo", options);
    if (response.status < 200 || response.status >= 300)
      throw std::runtime_error("HTTP " + std::to_string(response.status) + " from /fapi/v1/exchangeInfo");
    // A parse error quotes the text it stopped in, which may be the whole
    // body: the line names the fault only.
    const auto info = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (info.is_discarded()) throw std::runtime_error("/fapi/v1/exchangeInfo answered with text that is not JSON");
    auto pairs = usdt_perpetual_symbols(info);
    if (pairs.empty()) return;
    auto fresh = std::make_shared<const std::vector<std::string>>(std::move(pairs));
    std::lock_guard lock(live_lock);
    fetched_pairs = std::move(fresh);
  } catch (const std::exception& e) {
    print(std::string("Failed to fetch pairs: ") + e.what());
  }
}

}  // namespace orvane::control_panel
