// The strategy page: its widgets and two layouts, loading the settings file
// into it, the save behind the pair-change limit and the hard cap, the
// template menu, the exchange's symbol list and the wallet sizing check.

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control_panel/settings_rules.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/environment.hpp"
#include "platform/clock.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"

namespace orvane::test {
namespace {

using control_panel::PairsTraderGUI;
using control_panel::SizingResult;
namespace fs = std::filesystem;

// The pair the page shows when no settings file exists, in this order: leg A, then leg B. The
// reversed order counts as a custom pair.
constexpr char kBtc[] = "BTC/USDT:USDT";
constexpr char kEth[] = "ETH/USDT:USDT";

// The two key variables as a test wants them, restored afterwards.
class EnvKeys {
 public:
  // Both variables are remembered and then removed, so keys set on the developer's machine cannot
  // reach a test. A variable that was not set is kept as an empty optional, which differs from one
  // set to an empty text.
  EnvKeys() {
    for (const char* name : kNames) {
      saved_.push_back(env_get(name));
      env_unset(name);
    }
  }
  // Puts back the remembered state. A variable that was absent is removed again rather than set to
  // an empty text.
  ~EnvKeys() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (saved_[i])
        env_set(kNames[i], *saved_[i]);
      else
        env_unset(kNames[i]);
    }
  }
  void set(const std::string& key, const std::string& secret) {
    env_set(kNames[0], key);
    env_set(kNames[1], secret);
  }
  // Only the environment is emptied; the remembered values stay as they are, so the destructor
  // still restores the state from before the test.
  void clear() {
    for (const char* name : kNames) env_unset(name);
  }

 private:
  // The order matters: set() writes the key to the first name and the secret to the second, and
  // saved_ runs parallel to this array.
  static constexpr const char* kNames[2] = {"BINANCE_API_KEY", "BINANCE_API_SECRET"};
  std::vector<std::optional<std::string>> saved_;
};

// The fixture joins a window to a fake exchange, a clock moved by hand and a private application
// folder. Members are destroyed in reverse order, so the window goes first, while the clock, world
// and exchange it uses still exist, and the environment is restored last. A test calls make()
// itself, because the services, keys and settings file may have to be prepared before the window
// is built.
class SettingsPage : public ::testing::Test {
 protected:
  EnvKeys keys;
  fake::FakeExchange exchange;
  VirtualClock clock{1750000000.0};
  GuiWorld world;
  CaptureSink out;
  std::unique_ptr<PairsTraderGUI> w;

  // The endpoint can be set only after start(), since the address comes from the running fake
  // exchange. The clock is handed over as a plain pointer and has to outlive the window.
  void SetUp() override {
    exchange.start();
    world.services.endpoints.fapi_url = exchange.base_url();
    world.services.clock = &clock;
  }
  // Building the window also loads the settings file, so a file a test wants read has to be
  // written before this call.
  void make() { w = world.make_window(); }
  // Without this call the environment holds no keys and a save skips the balance request, so tests
  // that are not about the hard cap can leave it out.
  void use_exchange_keys() { keys.set(exchange.config().api_key, exchange.config().api_secret); }

  fs::path file() const { return world.app.path() / "user_settings.yaml"; }
  std::string file_text() const { return fs::exists(file()) ? read_text(file()) : std::string("<none>"); }

  // Fills the page as typed text and saves nothing. The symbols go through setEditText, so names
  // outside the menu and names with blanks around them arrive unchanged. The default z is empty,
  // which a save writes as 3.0.
  void set_page(const std::string& a, const std::string& b, const std::string& notional, const std::string& z = "",
                const char* risk = "Conservative (Hedge 0.5)") {
    w->combo_sym_a->setEditText(QString::fromStdString(a));
    w->combo_sym_b->setEditText(QString::fromStdString(b));
    w->entry_notional->setText(QString::fromStdString(notional));
    w->entry_zthresh->setText(QString::fromStdString(z));
    w->combo_risk_mode->setCurrentText(risk);
  }
  // Joins kind, title and text of each recorded dialog, so that comparing with a one-element
  // vector also proves that no second dialog appeared.
  std::vector<std::string> dialog_texts() const {
    std::vector<std::string> r;
    for (const auto& d : world.dialogs->calls) r.push_back(d.kind + "|" + d.title + "|" + d.text);
    return r;
  }
  // Counts the balance requests logged since the last clear_requests(). Tests use it to tell a
  // save refused before the hard cap from one that asked the exchange.
  int account_requests() const {
    int n = 0;
    for (const auto& r : exchange.requests())
      if (r.path == "/fapi/v3/account") ++n;
    return n;
  }
  // Polls for the result that the sizing check publishes from outside this thread. It gives up
  // after 4000 rounds of 5 ms, at least 20 s, and returns null, so callers assert on the pointer
  // before using it.
  std::shared_ptr<const SizingResult> wait_sizing() {
    for (int i = 0; i < 4000; ++i) {
      {
        // The lock ends with this inner block, before the sleep; holding it while sleeping would
        // keep the publisher waiting.
        std::lock_guard lock(w->live_lock);
        if (w->sizing_result) return w->sizing_result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }
  // Builds the exact text a save is expected to write, including key order and indentation.
  // Numbers are passed as the file spells them: an entry of "160" on the page is expected here as
  // "160.0".
  std::string saved_file(const std::string& a, const std::string& b, const std::string& notional,
                         const std::string& z = "3.0", const std::string& hedge = "0.5",
                         const std::string& sound = "false") const {
    return "app_settings:\n  sound_alerts: " + sound + "\npairs_trading:\n  hedge_ratio: " + hedge +
           "\n  notional_per_leg: " + notional + "\n  z_entry_threshold: " + z + "\nsymbols:\n- " + a + "\n- " + b +
           "\n";
  }
};

// Both helpers measure in the page's coordinates, so widgets with different parents can be
// compared. The values mean something only once the layout has run, hence the processEvents()
// calls before their use.
int top_in(QWidget* page, QWidget* w) { return w->mapTo(page, QPoint(0, 0)).y(); }
int bottom_in(QWidget* page, QWidget* w) { return top_in(page, w) + w->height(); }

// Finds a label by its whole text, line breaks included, and returns null when none matches. Such
// labels have no member in the window to reach them by.
QLabel* label_with(QWidget& root, const QString& text) {
  for (auto* l : root.findChildren<QLabel*>())
    if (l->text() == text) return l;
  return nullptr;
}

// Checks the untouched page first, then its geometry in the optimized and the custom layout. The
// window is shown and its events are processed before pixels or positions are read, since neither
// is settled earlier.
TEST_F(SettingsPage, BuildsEveryWidgetWithItsTextsAndBothLayouts) {
  make();
  EXPECT_EQ(w->strategy_var, "BTC vs ETH (Optimized)");
  auto* page = w->frm_settings;
  ASSERT_TRUE(page);

  struct LabelCase {
    const char* text;
    int px;
    bool bold;
  };
  const LabelCase labels[] = {
      {"Strategy & Configuration", 24, true},
      {"Select Predefined Strategy Template:", 14, true},
      {"\u26A0\uFE0F CAUTION: BTC/USDT vs ETH/USDT is mathematically optimized.\n"
       "Selecting custom pairs enforces safe fallbacks (Z=3.0, Hedge=1.0)!",
       13, false},
      {"Symbol A (USDT Perpetual):", 13, false},
      {"Symbol B (USDT Perpetual):", 13, false},
      {"Notional Per Leg ($):", 13, false},
      {"Z-Score Entry Threshold (Optional Override):", 13, false},
      {"Risk Mode (Hedge Ratio):", 13, false},
  };
  for (const auto& c : labels) {
    auto* l = label_with(*page, QString::fromUtf8(c.text));
    // The pointer is asserted because the font checks below would dereference null if a caption
    // had changed.
    ASSERT_TRUE(l) << c.text;
    EXPECT_EQ(l->font().pixelSize(), c.px) << c.text;
    EXPECT_EQ(l->font().bold(), c.bold) << c.text;
  }
  EXPECT_EQ(control_panel::style_of(label_with(*page, QString::fromUtf8(labels[2].text))).text, "yellow");
  EXPECT_EQ(control_panel::style_of(w->warn_frame).fill, "#4a3e00");
  // The colours are painted, not only recorded.
  w->resize(1200, 850);
  w->select_frame("settings");
  w->show();
  QCoreApplication::processEvents();
  const QImage banner = w->warn_frame->grab().toImage();
  // The pixel is read close to the top edge, so it shows the frame's own fill and not the caution
  // text.
  EXPECT_EQ(banner.pixelColor(banner.width() / 2, 3).name().toStdString(), "#4a3e00");

  struct MenuCase {
    QComboBox* box;
    bool editable;
    QStringList items;
    QString shown;
    int width;
  };
  // The symbol boxes are editable, so that any pair can be typed; the template and risk menus
  // accept only their own entries.
  const MenuCase menus[] = {
      {w->strategy_dropdown, false, {"BTC vs ETH (Optimized)", "Custom Pairs"}, "BTC vs ETH (Optimized)", 300},
      {w->combo_sym_a, true, {kBtc, kEth}, kBtc, 300},
      {w->combo_sym_b, true, {kBtc, kEth}, kEth, 300},
      {w->combo_risk_mode, false, {"Conservative (Hedge 0.5)", "Pure Neutral (Hedge 1.0)"}, "Conservative (Hedge 0.5)",
       300},
  };
  for (const auto& m : menus) {
    ASSERT_TRUE(m.box);
    const auto name = m.box->objectName().toStdString();
    EXPECT_EQ(m.box->isEditable(), m.editable) << name;
    QStringList items;
    for (int i = 0; i < m.box->count(); ++i) items << m.box->itemText(i);
    EXPECT_EQ(items, m.items) << name;
    EXPECT_EQ(m.box->currentText(), m.shown) << name;
    EXPECT_EQ(m.box->width(), m.width) << name;
  }
  EXPECT_EQ(w->entry_notional->text(), "");
  EXPECT_EQ(w->entry_notional->width(), 200);
  EXPECT_EQ(w->entry_zthresh->text(), "");
  EXPECT_EQ(w->entry_zthresh->width(), 300);
  EXPECT_EQ(w->btn_check_lim->text(), "Verify Sizing Limits");
  EXPECT_EQ(w->lbl_sizing_warn->text(), "");
  EXPECT_EQ(control_panel::style_of(w->lbl_sizing_warn).text, "yellow");
  EXPECT_EQ(find<QPushButton>(*w, "btn_save_settings")->text(), "Save Settings");

  // Optimized layout: no symbol container; the notional caption follows the
  // banner.
  w->show();
  w->select_frame("settings");
  QApplication::processEvents();
  auto* notional_caption = label_with(*page, "Notional Per Leg ($):");
  EXPECT_FALSE(w->frm_symbols->isVisible());
  EXPECT_EQ(w->warn_frame->grab().toImage().pixelColor(20, 4).name(), "#4a3e00");
  EXPECT_LT(top_in(page, w->strategy_dropdown), top_in(page, w->warn_frame));
  // The gap is kept as a baseline. In the custom layout the symbol container has to fit between
  // the same two widgets, so the distance must grow.
  const int gap_optimized = top_in(page, notional_caption) - bottom_in(page, w->warn_frame);

  // Custom layout: the container sits between the banner and the caption.
  w->_on_strategy_change("Custom Pairs");
  QApplication::processEvents();
  EXPECT_TRUE(w->frm_symbols->isVisible());
  EXPECT_LE(bottom_in(page, w->warn_frame), top_in(page, w->frm_symbols));
  EXPECT_LE(bottom_in(page, w->frm_symbols), top_in(page, notional_caption));
  EXPECT_GT(top_in(page, notional_caption) - bottom_in(page, w->warn_frame), gap_optimized);
  // The sink has been listening since before the window was built, so this also proves that
  // building, showing and switching pages printed nothing.
  EXPECT_EQ(out.lines(), std::vector<std::string>{"Strategy changed to Custom Pairs. Please select symbols manually."});
  EXPECT_FALSE(fs::exists(file())) << "choosing custom pairs saves nothing";
}

// Each case writes a file, builds a window and compares the whole page. Unusable files print one
// line and open no dialog; a missing file is not an error and prints nothing.
TEST_F(SettingsPage, LoadsTheFileIntoThePage) {
  struct Case {
    const char* name;
    std::optional<std::string> yaml;
    // What the page shows afterwards.
    std::string a, b, notional, z, risk, strategy;
    bool symbols_shown;
    // Stays empty when loading never got as far as the symbols, which separates "BTC shown because
    // the page was built so" from "BTC read from the file".
    std::optional<std::string> loaded_a;
    bool error;
  };
  const std::string cons = "Conservative (Hedge 0.5)", neutral = "Pure Neutral (Hedge 1.0)";
  const std::string opt = "BTC vs ETH (Optimized)", custom = "Custom Pairs";
  // Values left out of a valid map get defaults: "{}" gives 160.0 and 3.0. Numbers keep the file's
  // spelling, so 200 is shown as "200" and not "200.0". Loading is not all or nothing: with
  // pairs_trading set to 5, the symbols are already applied when the error comes, while notional
  // and z stay blank.
  const Case cases[] = {
      {"missing", std::nullopt, kBtc, kEth, "", "", cons, opt, false, std::nullopt, false},
      {"empty", "", kBtc, kEth, "", "", cons, opt, false, std::nullopt, true},
      {"not a map", "just text\n", kBtc, kEth, "", "", cons, opt, false, std::nullopt, true},
      {"one symbol", "symbols: [SOL/USDT:USDT]\n", kBtc, kEth, "", "", cons, opt, false, std::nullopt, true},
      {"defaults of an empty map", "{}\n", kBtc, kEth, "160.0", "3.0", cons, opt, false, kBtc, false},
      {"hedge whole 1", "pairs_trading: {hedge_ratio: 1, notional_per_leg: 200}\n", kBtc, kEth, "200", "3.0",
       neutral, opt, false, kBtc, false},
      {"hedge 1.0", "pairs_trading: {hedge_ratio: 1.0, z_entry_threshold: 2.5}\n", kBtc, kEth, "160.0", "2.5",
       neutral, opt, false, kBtc, false},
      {"hedge 0.5", "pairs_trading: {hedge_ratio: 0.5}\n", kBtc, kEth, "160.0", "3.0", cons, opt, false, kBtc, false},
      {"reversed pair is custom", "symbols: [ETH/USDT:USDT, BTC/USDT:USDT]\n", kEth, kBtc, "160.0", "3.0", cons,
       custom, true, kEth, false},
      {"pairs_trading not a map", "symbols: [SOL/USDT:USDT, BNB/USDT:USDT]\npairs_trading: 5\n", "SOL/USDT:USDT",
       "BNB/USDT:USDT", "", "", cons, custom, true, "SOL/USDT:USDT", true},
  };
  for (const auto& c : cases) {
    // A world of its own for each case keeps one case's file and recorded dialogs out of the next.
    GuiWorld fresh;
    fresh.services.clock = &clock;
    if (c.yaml) write_text(fresh.app.path() / "user_settings.yaml", *c.yaml);
    // The sink has to exist before the window, because the load runs while the window is being
    // built.
    CaptureSink cap;
    auto page = fresh.make_window();
    EXPECT_EQ(page->combo_sym_a->currentText().toStdString(), c.a) << c.name;
    EXPECT_EQ(page->combo_sym_b->currentText().toStdString(), c.b) << c.name;
    EXPECT_EQ(page->entry_notional->text().toStdString(), c.notional) << c.name;
    EXPECT_EQ(page->entry_zthresh->text().toStdString(), c.z) << c.name;
    EXPECT_EQ(page->combo_risk_mode->currentText().toStdString(), c.risk) << c.name;
    EXPECT_EQ(page->strategy_var, c.strategy) << c.name;
    EXPECT_EQ(page->strategy_dropdown->currentText().toStdString(), c.strategy) << c.name;
    // isVisibleTo asks whether the container would appear if the settings page did. This window is
    // never shown, so isVisible() would be false in every case.
    EXPECT_EQ(page->frm_symbols->isVisibleTo(page->frm_settings), c.symbols_shown) << c.name;
    EXPECT_EQ(page->loaded_sym_a, c.loaded_a) << c.name;
    const auto lines = cap.lines();
    if (c.error) {
      // One line exactly: the size is asserted before the first line is read, and a load error
      // must not be reported twice.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].rfind("Failed to load yaml config: ", 0), 0u) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
    EXPECT_TRUE(fresh.dialogs->calls.empty()) << c.name;
  }
}

// The flag has to survive a load and a save in both directions, and loading must not look like a
// user's click, which would start a save of its own.
TEST_F(SettingsPage, SoundSwitchIsSetWithoutItsCommandAndWrittenBack) {
  write_text(file(), saved_file(kBtc, kEth, "160.0", "3.0", "0.5", "true"));
  make();
  // Without the application settings page there is no switch: the flag read
  // from the file is written back as it was.
  w->save_yaml_config();
  EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "160.0", "3.0", "0.5", "true"));

  auto* sw = new QCheckBox(w.get());
  int commands = 0;
  // Counts the signal a click would raise. It is connected before the load, so a load that set the
  // switch without holding back its signals would be noticed.
  QObject::connect(sw, &QCheckBox::toggled, [&] { ++commands; });
  w->sw_sound = sw;
  w->load_yaml_config();
  EXPECT_TRUE(sw->isChecked());
  EXPECT_EQ(commands, 0);
  // Here the signal does fire, but it only reaches the counter; the explicit save below writes the
  // switch's new state. The pair is unchanged, so the limit does not interfere although the clock
  // stands still.
  sw->setChecked(false);
  w->save_yaml_config();
  EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "160.0", "3.0", "0.5", "false"));
}

// The pair-change limit on the injected wall clock, step by step in one run.
TEST_F(SettingsPage, PairChangeLimitOnTheWallClock) {
  make();
  struct Step {
    const char* name;
    double at;  // seconds after the start
    std::string a, b, notional;
    std::string dialog;  // expected "Rate Limit Error" text, or ""
    std::string file_a, file_b, file_notional;
  };
  const std::string wait = "Binance API Protection: You can only change trading pairs once every 5 minutes.\nPlease wait ";
  // The remaining time is cut to whole seconds: at 0.5 s, 299.5 are left and the text says 299; at
  // 299.5 s it says 0 and still refuses. At 599 s the last change was at 300, so 1 second is left.
  // Had the blanks at 310 s counted as a change, it would be 11.
  const Step steps[] = {
      {"first change always accepted", 0.0, kBtc, kEth, "160", "", kBtc, kEth, "160.0"},
      {"change 0.5 s later", 0.5, "SOL/USDT:USDT", "BNB/USDT:USDT", "160", wait + "299 seconds.", kBtc, kEth, "160.0"},
      {"change 299.5 s later", 299.5, "SOL/USDT:USDT", "BNB/USDT:USDT", "160", wait + "0 seconds.", kBtc, kEth,
       "160.0"},
      {"same pair is never limited", 299.5, kBtc, kEth, "200", "", kBtc, kEth, "200.0"},
      {"change 300 s later accepted", 300.0, "SOL/USDT:USDT", "BNB/USDT:USDT", "210", "", "SOL/USDT:USDT",
       "BNB/USDT:USDT", "210.0"},
      {"blanks around the pair are not a change", 310.0, "  SOL/USDT:USDT ", "BNB/USDT:USDT\t", "220", "",
       "SOL/USDT:USDT", "BNB/USDT:USDT", "220.0"},
      {"back within 300 s refused", 599.0, kBtc, kEth, "230", wait + "1 seconds.", "SOL/USDT:USDT", "BNB/USDT:USDT",
       "220.0"},
  };
  double now = 0.0;
  for (const auto& s : steps) {
    // The steps give absolute times while the clock moves by differences, so the previous time is
    // subtracted. Two steps at 299.5 move it by 0.
    clock.step_wall(s.at - now);
    now = s.at;
    world.dialogs->calls.clear();
    set_page(s.a, s.b, s.notional);
    w->save_yaml_config();
    if (s.dialog.empty()) {
      EXPECT_TRUE(world.dialogs->calls.empty()) << s.name;
    } else {
      EXPECT_EQ(dialog_texts(), std::vector<std::string>{"error|Rate Limit Error|" + s.dialog}) << s.name;
    }
    // Compared after refused steps too: the file must then still hold the last accepted pair and
    // notional, not a mixture with the refused entries.
    EXPECT_EQ(file_text(), saved_file(s.file_a, s.file_b, s.file_notional)) << s.name;
  }
}

// The cap refuses only on a balance it could read. Missing keys, rejected keys and a failed
// request let the save through, and so does a wallet of 0, for which no percentage can be formed.
TEST_F(SettingsPage, HardCapAgainstTheExchangeBalance) {
  struct Case {
    const char* name;
    std::string notional;
    double balance;
    bool keys;
    bool key_file;  // keys only in key.env
    bool fail_balance;
    bool wrong_secret;
    std::string dialog;  // "Hard Cap Exceeded" text, or "" when the save passes
    // Failures are expected to cost one request as well, so a balance request that fails is not
    // repeated.
    int requests;
  };
  const std::string cap95 =
      "You are attempting to use 95.0% of your wallet capacity.\nThe maximum allowed is 95%.\nPlease lower your "
      "Notional Per Leg or contact the developer for 100% margin overrides.";
  // The cases fit a margin of 0.4 times the notional per leg. 23750 needs 9500, exactly 95 % of
  // 10000, and passes; 23762.5 needs 9505, or 95.05 %, and is refused. The dialog rounds that to
  // 95.0 %, so the comparison must use the unrounded value.
  const Case cases[] = {
      {"usage exactly 95.0 passes", "23750", 10000.0, true, false, false, false, "", 1},
      {"usage 95.05 refused", "23762.5", 10000.0, true, false, false, false, cap95, 1},
      {"keys from the key file", "23762.5", 10000.0, false, true, false, false, cap95, 1},
      {"wallet 0 passes", "23762.5", 0.0, true, false, false, false, "", 1},
      {"balance failure passes", "23762.5", 10000.0, true, false, true, false, "", 1},
      {"rejected keys pass", "23762.5", 10000.0, true, false, false, true, "", 1},
      {"no keys pass without a request", "23762.5", 10000.0, false, false, false, false, "", 0},
  };
  for (const auto& c : cases) {
    keys.clear();
    exchange.clear_requests();
    // Faults belong to the shared exchange and not to the case's world, so one left over would
    // make the next case's balance request fail and its save pass for the wrong reason.
    exchange.clear_faults();
    exchange.set_balance(c.balance);
    if (c.keys) keys.set(exchange.config().api_key, c.wrong_secret ? "wrong-secret" : exchange.config().api_secret);
    // The new world has no settings file, which lets the existence of the file show whether the
    // save went through.
    GuiWorld fresh;
    fresh.services.endpoints.fapi_url = exchange.base_url();
    if (c.key_file)
      write_text(fresh.app.path() / "key.env", "BINANCE_API_KEY=" + exchange.config().api_key +
                                                   "\nBINANCE_API_SECRET=" + exchange.config().api_secret + "\n");
    if (c.fail_balance) exchange.add_fault({.method = "GET", .path = "/fapi/v3/account", .times = -1, .http_status = 500});
    auto page = fresh.make_window();
    // Only the notional is typed. The pair, risk mode and empty z are what a page without a file
    // shows, and they are valid for a save.
    page->entry_notional->setText(QString::fromStdString(c.notional));
    CaptureSink cap;
    page->save_yaml_config();

    const fs::path path = fresh.app.path() / "user_settings.yaml";
    if (c.dialog.empty()) {
      EXPECT_TRUE(fresh.dialogs->calls.empty()) << c.name;
      EXPECT_TRUE(fs::exists(path)) << c.name;
      // The same single line is expected when the balance could not be read: the skipped cap is
      // not mentioned in the output.
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"Config Saved!"}) << c.name;
    } else {
      ASSERT_EQ(fresh.dialogs->calls.size(), 1u) << c.name;
      EXPECT_EQ(fresh.dialogs->calls[0].kind, "error") << c.name;
      EXPECT_EQ(fresh.dialogs->calls[0].title, "Hard Cap Exceeded") << c.name;
      EXPECT_EQ(fresh.dialogs->calls[0].text, c.dialog) << c.name;
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
    EXPECT_EQ(account_requests(), c.requests) << c.name;
    for (const auto& r : exchange.requests()) {
      if (r.path != "/fapi/v3/account") continue;
      EXPECT_TRUE(r.api_key_sent) << c.name;
      EXPECT_EQ(r.method, "GET") << c.name;
      // With the wrong secret the request is still sent, but its signature cannot match, so only
      // the other cases require a valid one.
      if (!c.wrong_secret) {
        EXPECT_EQ(r.signature, fake::LoggedRequest::Signature::Valid) << c.name;
      }
    }
  }
}

// Only a save that writes the file counts for the pair-change limit: a
// change refused for any reason leaves the limit where it was, so the next
// real change is not told to wait for one that never reached the file.
TEST_F(SettingsPage, ARefusedSaveDoesNotCountAsAPairChange) {
  const std::string sol = "SOL/USDT:USDT", bnb = "BNB/USDT:USDT";
  struct Case {
    const char* name;
    bool saved_before;  // BTC/ETH accepted 300 s before the refused save
    std::string a, b, notional;  // the refused save
    double balance;
    bool list;  // the exchange's symbol list is known
    const char* refusal;
  };
  const Case cases[] = {
      {"fresh install, empty notional", false, kBtc, kEth, "", 10000.0, false, "Settings Not Saved"},
      // 160 per leg is 128 % of 50.
      {"hard cap", true, sol, bnb, "160", 50.0, false, "Hard Cap Exceeded"},
      {"a symbol the exchange does not list", true, "150", bnb, "160", 10000.0, true, "Settings Not Saved"},
  };
  for (const auto& c : cases) {
    keys.clear();
    use_exchange_keys();
    exchange.set_balance(10000.0);
    // A new window starts without an earlier pair change, although the shared clock runs on from
    // case to case. Otherwise the last change of one case would block the first save of the next.
    GuiWorld fresh;
    fresh.services.endpoints.fapi_url = exchange.base_url();
    fresh.services.clock = &clock;
    auto page = fresh.make_window();
    if (c.list) page->fetch_binance_pairs();
    const auto save = [&](const std::string& a, const std::string& b, const std::string& notional) {
      page->combo_sym_a->setEditText(QString::fromStdString(a));
      page->combo_sym_b->setEditText(QString::fromStdString(b));
      page->entry_notional->setText(QString::fromStdString(notional));
      page->save_yaml_config();
    };
    if (c.saved_before) {
      save(kBtc, kEth, "160");
      // The full 300 s pass, so the limit allows the next change and the refusal has to come from
      // the cap or the symbol list.
      clock.step_wall(300.0);
    }
    exchange.set_balance(c.balance);
    save(c.a, c.b, c.notional);
    // One dialog in total also shows that the preparing save, where there was one, passed.
    ASSERT_EQ(fresh.dialogs->calls.size(), 1u) << c.name;
    EXPECT_EQ(fresh.dialogs->calls[0].title, c.refusal) << c.name;

    // 114 s later the user changes the pair for real: accepted.
    clock.step_wall(114.0);
    exchange.set_balance(10000.0);
    save(sol, kEth, "160");
    // Dialogs are not cleared between the saves, so an unchanged count means that the real change
    // was accepted.
    EXPECT_EQ(fresh.dialogs->calls.size(), 1u) << c.name << ": " << fresh.dialogs->calls.back().text;
    EXPECT_EQ(read_text(fresh.app.path() / "user_settings.yaml"), saved_file(sol, kEth, "160.0")) << c.name;

    // That change counts: another one within 300 s is refused.
    clock.step_wall(10.0);
    save(kBtc, kEth, "160");
    ASSERT_EQ(fresh.dialogs->calls.size(), 2u) << c.name;
    EXPECT_EQ(fresh.dialogs->calls[1].title, "Rate Limit Error") << c.name;
    // 300 minus the 10 s since the accepted change leaves 290, which proves that the time is
    // counted from that save and not from an earlier one.
    EXPECT_NE(fresh.dialogs->calls[1].text.find("Please wait 290 seconds."), std::string::npos) << c.name;
  }
}

// With the exchange's list of symbols known, a leg outside it is refused
// with its field and value; without the list, the legs are written as typed.
TEST_F(SettingsPage, ALegTheExchangeDoesNotListIsRefusedOnceItsListIsKnown) {
  make();
  set_page(kBtc, kEth, "160");
  w->save_yaml_config();
  // The file is written before the list is fetched; the refused cases below must leave exactly
  // this text.
  const std::string before = file_text();
  w->fetch_binance_pairs();
  const std::string kept = "\n\nThe settings were not saved: the file keeps its previous values.";
  struct Case {
    const char* name;
    std::string a, b;
    std::string field;  // "" when the save passes
    std::string value;
  };
  // Names must match the list exactly, in letter case and in form, after blanks around them are
  // removed. The passing case has to stay last, since it rewrites the file the others compare
  // with.
  const Case cases[] = {
      {"digits for leg A", "150", kEth, "Symbol A (USDT Perpetual):", "150"},
      {"the exchange's own id for leg B", kBtc, "ETHUSDT", "Symbol B (USDT Perpetual):", "ETHUSDT"},
      {"lower case", "sol/usdt:usdt", kEth, "Symbol A (USDT Perpetual):", "sol/usdt:usdt"},
      {"both listed, blanks around", " SOL/USDT:USDT ", "BNB/USDT:USDT", "", ""},
  };
  for (const auto& c : cases) {
    world.dialogs->calls.clear();
    // Moves past the limit before each case, so that a changed pair is not refused for being too
    // early.
    clock.step_wall(300.0);
    set_page(c.a, c.b, "160");
    CaptureSink cap;
    w->save_yaml_config();
    if (c.field.empty()) {
      EXPECT_TRUE(world.dialogs->calls.empty()) << c.name;
      EXPECT_EQ(file_text(), saved_file("SOL/USDT:USDT", "BNB/USDT:USDT", "160.0")) << c.name;
    } else {
      EXPECT_EQ(dialog_texts(), std::vector<std::string>{"error|Settings Not Saved|" + c.field + " \"" + c.value +
                                                         "\" is not a USDT perpetual the exchange lists." + kept})
          << c.name;
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"Failed to save config: '" + c.value +
                                                      "' is not a USDT perpetual the exchange lists"})
          << c.name;
      EXPECT_EQ(file_text(), before) << c.name;
    }
  }
}

// A refused save says so in a message box naming the field and the value;
// the file keeps what it held, and the exchange is not asked about it.
TEST_F(SettingsPage, EntriesNoSettingsFileMayHoldAreRefusedWithTheFieldAndTheValue) {
  // Keys are set on purpose: without them a count of 0 balance requests would prove nothing about
  // the order of the checks.
  use_exchange_keys();
  make();
  set_page(kBtc, kEth, "160");
  w->save_yaml_config();
  const std::string before = file_text();
  const std::string notional_field = "Notional Per Leg ($): \"";
  const std::string z_field = "Z-Score Entry Threshold (Optional Override): \"";
  const std::string notional_wanted = "\" is not a number above 0.";
  const std::string z_wanted = "\" is not a number above 0. Leave it empty for 3.0.";
  const std::string kept = "\n\nThe settings were not saved: the file keeps its previous values.";
  struct Case {
    const char* name;
    std::string notional, z;
    std::string error;   // the printed line; "" when the save passes
    std::string dialog;  // the "Settings Not Saved" text
    std::string z_written;
  };
  // The printed line shows the parsed number, such as -5.0, and the dialog the text as typed,
  // "-5". An empty z means 3.0, but a z of blanks is refused, while " 2.5 " is read as 2.5. The
  // passing cases come last because they rewrite the file.
  const Case cases[] = {
      {"empty notional", "", "", "Failed to save config: could not convert string to float: ''",
       notional_field + notional_wanted + kept, ""},
      {"letters", "abc", "", "Failed to save config: could not convert string to float: 'abc'",
       notional_field + "abc" + notional_wanted + kept, ""},
      {"z of blanks", "160", "   ", "Failed to save config: could not convert string to float: '   '",
       z_field + "   " + z_wanted + kept, ""},
      {"zero notional", "0", "", "Failed to save config: notional_per_leg must be a finite number above 0, not 0.0",
       notional_field + "0" + notional_wanted + kept, ""},
      {"negative notional", "-5", "", "Failed to save config: notional_per_leg must be a finite number above 0, not -5.0",
       notional_field + "-5" + notional_wanted + kept, ""},
      {"nan notional", "nan", "", "Failed to save config: notional_per_leg must be a finite number above 0, not nan",
       notional_field + "nan" + notional_wanted + kept, ""},
      {"nan z", "160", "nan", "Failed to save config: z_entry_threshold must be a finite number above 0, not nan",
       z_field + "nan" + z_wanted + kept, ""},
      {"infinite z", "160", "inf", "Failed to save config: z_entry_threshold must be a finite number above 0, not inf",
       z_field + "inf" + z_wanted + kept, ""},
      // The trader would enter at every flat tick.
      {"zero z", "160", "0", "Failed to save config: z_entry_threshold must be a finite number above 0, not 0.0",
       z_field + "0" + z_wanted + kept, ""},
      {"negative z", "160", "-1", "Failed to save config: z_entry_threshold must be a finite number above 0, not -1.0",
       z_field + "-1" + z_wanted + kept, ""},
      {"empty z is 3.0", "170", "", "", "", "3.0"},
      {"z with blanks around", "170", " 2.5 ", "", "", "2.5"},
  };
  for (const auto& c : cases) {
    set_page(kBtc, kEth, c.notional, c.z);
    world.dialogs->calls.clear();
    // Clears the request from the preparing save or the previous case, so the count below belongs
    // to this case alone.
    exchange.clear_requests();
    CaptureSink cap;
    w->save_yaml_config();
    if (c.error.empty()) {
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"Config Saved!"}) << c.name;
      EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "170.0", c.z_written)) << c.name;
      EXPECT_TRUE(world.dialogs->calls.empty()) << c.name;
    } else {
      EXPECT_EQ(cap.lines(), std::vector<std::string>{c.error}) << c.name;
      EXPECT_EQ(file_text(), before) << c.name;
      EXPECT_EQ(dialog_texts(), std::vector<std::string>{"error|Settings Not Saved|" + c.dialog}) << c.name;
      EXPECT_EQ(account_requests(), 0) << c.name;
    }
  }
  // No half-written file of this name may be left beside the settings, neither after refused saves
  // nor after accepted ones.
  EXPECT_FALSE(fs::exists(world.app.path() / "user_settings.yaml.tmp"));
}

// The exchange's list is not fetched here, so any text is accepted as a leg. The saved file is
// then read twice, by the trader's config loader and by the window itself.
TEST_F(SettingsPage, TypedSymbolsReachTheTraderExactly) {
  make();
  struct Case {
    const char* a;
    const char* b;
  };
  // Written without quotes, these texts would mean something else in YAML: "a: b" a map, "#x" a
  // comment, "- x" a list, "~" null and "1e3" a number. The last pair adds quotes, a backslash and
  // a character outside ASCII.
  const Case cases[] = {{" yes ", "a: b"}, {"#x", "- x"}, {"~", "1e3"}, {"x\"y'z\\", "BTC\u20AC/USDT"}};
  for (const auto& c : cases) {
    set_page(c.a, c.b, "160", "", "Pure Neutral (Hedge 1.0)");
    w->save_yaml_config();
    ASSERT_TRUE(world.dialogs->calls.empty()) << c.a;
    // Read through load_cfg and not compared as text, because what counts is the value the loader
    // gets, however the file quotes it.
    const BotConfig cfg = load_cfg("user_settings.yaml");
    EXPECT_EQ(cfg.symbols,
              (std::vector<std::string>{QString::fromUtf8(c.a).trimmed().toStdString(), std::string(c.b)}))
        << c.a;
    // The window reads the same texts back.
    w->load_yaml_config();
    EXPECT_EQ(w->combo_sym_b->currentText().toStdString(), c.b);
    EXPECT_EQ(w->combo_risk_mode->currentText(), "Pure Neutral (Hedge 1.0)");
    // Each case has another pair, so the next save needs the 300 s to have passed.
    clock.step_wall(300);
  }
}

// Choosing the template changes the page at once, but the file only if the save passes the limit.
// In between, the page shows BTC and ETH while the file still holds the custom pair.
TEST_F(SettingsPage, TemplateChoiceResetsThePairAndSavesThroughTheLimit) {
  make();
  set_page("SOL/USDT:USDT", "BNB/USDT:USDT", "160");
  w->save_yaml_config();
  const std::string custom = file_text();
  clock.step_wall(60.0);

  // The menu's command runs for the user's choice.
  emit w->strategy_dropdown->activated(0);
  EXPECT_EQ(w->strategy_var, "BTC vs ETH (Optimized)");
  EXPECT_EQ(w->combo_sym_a->currentText(), kBtc);
  EXPECT_EQ(w->combo_sym_b->currentText(), kEth);
  EXPECT_FALSE(w->frm_symbols->isVisibleTo(w->frm_settings));
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Rate Limit Error");
  EXPECT_EQ(file_text(), custom);
  EXPECT_EQ(out.lines().back(), "Strategy changed to BTC vs ETH (Optimized)");

  // 60 and 240 s make 300 since the custom pair was accepted. The refused attempt in between did
  // not start the time anew.
  clock.step_wall(240.0);
  w->_on_strategy_change("BTC vs ETH (Optimized)");
  // Still the one dialog from before, so this save was accepted.
  EXPECT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "160.0"));
}

// The hard cap's balance request runs beside the UI thread: timers fire
// while it waits, and a save asked for meanwhile runs after it.
TEST_F(SettingsPage, SaveKeepsTheWindowRunningWhileTheBalanceIsFetched) {
  use_exchange_keys();
  make();
  // The answer is delayed by 300 ms but passed through, which leaves time for the timer at 20 ms
  // to fire inside the wait and still gives the save a real balance.
  exchange.add_fault({.path = "/fapi/v3/account",
                      .times = -1,
                      .delay = std::chrono::milliseconds(300),
                      .pass_through = true});
  set_page(kBtc, kEth, "160");
  int fired = 0;
  // Runs inside the first save's wait. It changes the page and asks for a second save, which must
  // neither be lost nor run in the middle of the first.
  QTimer::singleShot(20, w.get(), [&] {
    ++fired;
    w->entry_notional->setText("175");
    w->save_yaml_config();  // asked for during the wait
  });
  w->save_yaml_config();
  EXPECT_EQ(fired, 1);
  // One balance request for each save: the second save makes its own check and does not reuse the
  // first answer.
  EXPECT_EQ(account_requests(), 2);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"Config Saved!", "Config Saved!"}));
  // The first save wrote what the page held when it started; the second
  // the page as it was then.
  EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "175.0"));
}

// While a save waits for its balance, a start and a close wait for it: the
// trader starts on the file just written, and the program ends only once
// the file is written. They come in as the accessibility interface sends
// them (clicks are held back by the wait itself).
TEST_F(SettingsPage, StartAndCloseAskedForDuringTheSaveRunOnceTheFileIsWritten) {
  use_exchange_keys();
  exchange.add_fault({.path = "/fapi/v3/account",
                      .times = -1,
                      .delay = std::chrono::milliseconds(300),
                      .pass_through = true});
  std::vector<std::string> file_at_exit;
  // Replaces the real exit, so the test goes on, and records what the file held at that moment.
  world.services.exit_process = [&](int) { file_at_exit.push_back(file_text()); };
  make();
  w->show();
  struct Case {
    const char* name;
    bool close;
    std::string notional;
  };
  // The close comes last because it ends the trader that the first case started. The notionals
  // differ, so an old file cannot pass for the new one.
  const Case cases[] = {{"start", false, "170"}, {"close", true, "180"}};
  for (const auto& c : cases) {
    set_page(kBtc, kEth, c.notional);
    bool asked = false;
    const std::size_t starts_before = world.launcher->starts.size();
    QTimer::singleShot(20, w.get(), [&] {
      asked = true;
      if (c.close)
        w->close();
      else
        w->toggle_bot();
      // Checked right after the call, still inside the wait: both requests must return at once and
      // leave their work for later.
      EXPECT_EQ(world.launcher->starts.size(), starts_before) << c.name << ": it ran inside the wait";
      EXPECT_TRUE(file_at_exit.empty()) << c.name << ": it ran inside the wait";
    });
    w->save_yaml_config();
    ASSERT_TRUE(asked) << c.name;
    const std::string written = saved_file(kBtc, kEth, c.notional + ".0");
    EXPECT_EQ(file_text(), written) << c.name;
    if (c.close) {
      // One entry proves one exit, and its text proves that the new notional was in the file by
      // then.
      EXPECT_EQ(file_at_exit, std::vector<std::string>{written}) << c.name;
      EXPECT_FALSE(w->bot_running) << c.name;
    } else {
      // One start launches two processes, and none had been launched before this case.
      ASSERT_EQ(world.launcher->starts.size(), 2u) << c.name;
      EXPECT_TRUE(w->bot_running) << c.name;
      EXPECT_EQ(out.lines().back(), "Bot processes started successfully!") << c.name;
    }
  }
}

// A real click on the sound switch saves the whole page, through the pair
// limit and the hard cap. A refused save leaves the switch where the user
// put it (the alert follows it for this run) and the file as it was.
TEST_F(SettingsPage, AClickOnTheSoundSwitchSavesThroughTheLimitAndTheCap) {
  use_exchange_keys();
  exchange.set_balance(10000.0);
  make();
  w->show();
  auto* sw = w->sw_sound;
  ASSERT_TRUE(sw);
  set_page(kBtc, kEth, "160");
  // A simulated mouse click toggles the switch and runs its command, as a user's click does.
  const auto click = [&] { QTest::mouseClick(sw, Qt::LeftButton); };

  click();
  ASSERT_TRUE(sw->isChecked());
  EXPECT_EQ(file_text(), saved_file(kBtc, kEth, "160.0", "3.0", "0.5", "true"));
  EXPECT_EQ(account_requests(), 1) << "the hard cap asks the exchange";
  // The second click keeps the pair, so it is saved although no time has passed since the first.
  click();
  ASSERT_FALSE(sw->isChecked());
  const std::string off = saved_file(kBtc, kEth, "160.0", "3.0", "0.5", "false");
  EXPECT_EQ(file_text(), off);
  EXPECT_TRUE(world.dialogs->calls.empty());

  // Another pair 10 s after the first accepted change: the limit refuses.
  clock.step_wall(10.0);
  set_page("SOL/USDT:USDT", "BNB/USDT:USDT", "160");
  click();
  EXPECT_TRUE(sw->isChecked());
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Rate Limit Error");
  EXPECT_EQ(file_text(), off);

  // Past the limit, a notional the wallet cannot carry: the cap refuses.
  clock.step_wall(300.0);
  // A notional of 160 needs 64, which is 128 % of 50, so the cap refuses once the limit has let
  // the save through.
  exchange.set_balance(50.0);
  {
    // Put back without its command, as the settings load sets it.
    const QSignalBlocker quiet(sw);
    sw->setChecked(false);
  }
  click();
  EXPECT_TRUE(sw->isChecked());
  ASSERT_EQ(world.dialogs->calls.size(), 2u);
  EXPECT_EQ(world.dialogs->calls[1].title, "Hard Cap Exceeded");
  EXPECT_EQ(file_text(), off);
}

// First the list as the exchange gives it, then answers that cannot be used. A failure leaves the
// list empty and prints one short line; a success prints nothing.
TEST_F(SettingsPage, SymbolListFromTheExchange) {
  make();
  w->fetch_binance_pairs();
  std::shared_ptr<const std::vector<std::string>> first;
  {
    // The list is shared with other threads and read under live_lock. Copying the pointer is
    // enough, as the vector behind it is const.
    std::lock_guard lock(w->live_lock);
    first = w->fetched_pairs;
  }
  ASSERT_TRUE(first);
  // The dated contract is left out.
  EXPECT_EQ(*first, (std::vector<std::string>{"BNB/USDT:USDT", "BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT"}));
  w->fetch_binance_pairs();
  {
    std::lock_guard lock(w->live_lock);
    // Comparing pointers is meaningful because first still owns the old list, so its address
    // cannot be used again for the new one.
    EXPECT_NE(w->fetched_pairs, first) << "each list is a fresh one";
  }
  EXPECT_TRUE(out.lines().empty());

  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;
    std::string url;
  };
  const Case cases[] = {
      {"nobody answers", std::nullopt, "http://127.0.0.1:9"},
      {"not JSON", fake::Fault{.path = "/fapi/v1/exchangeInfo", .http_status = 200, .raw_body = "<html>"}, ""},
      // The line shows no more of an answer than a few bytes.
      {"a text that never ends",
       fake::Fault{.path = "/fapi/v1/exchangeInfo", .http_status = 200, .raw_body = "\"" + std::string(100000, 'x')},
       ""},
      {"error status", fake::Fault{.path = "/fapi/v1/exchangeInfo", .http_status = 503, .code = -1, .msg = "busy"},
       ""},
  };
  for (const auto& c : cases) {
    // A new window has no list yet, so a pointer that is still null shows that the failed fetch
    // stored nothing.
    GuiWorld fresh;
    fresh.services.endpoints.fapi_url = c.url.empty() ? exchange.base_url() : c.url;
    if (c.fault) exchange.add_fault(*c.fault);
    auto page = fresh.make_window();
    CaptureSink cap;
    page->fetch_binance_pairs();
    std::lock_guard lock(page->live_lock);
    EXPECT_FALSE(page->fetched_pairs) << c.name;
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind("Failed to fetch pairs: ", 0), 0u) << c.name << ": " << lines[0];
    // Something has to follow the prefix, and the whole line stays under 300 bytes even when the
    // body holds 100000 characters.
    EXPECT_GT(lines[0].size(), std::string("Failed to fetch pairs: ").size()) << c.name;
    EXPECT_LT(lines[0].size(), 300u) << c.name;
  }
}

// One window serves all cases. The check sets a waiting text at once and publishes its result
// later through sizing_result, from which the test reads text and colour.
TEST_F(SettingsPage, SizingCheckAgainstTheExchange) {
  make();
  struct Case {
    const char* name;
    bool keys;
    double balance;
    bool fail;
    std::string notional;
    std::string text;  // exact, or the prefix for errors
    std::string colour;
    bool request;
    // The default lets the other rows leave this field out.
    bool key_file_unreadable = false;
  };
  // The tier follows the unrounded usage: 20012.5 needs 8005, or 80.05 %, and is already in the
  // caution tier although 80.0 % is shown. A wallet of 0 is shown as 999.0 %. An empty notional
  // counts as 0 here, while a save refuses it.
  const Case cases[] = {
      {"safe", true, 10000.0, false, "160", "Wallet: $10000.00 | Usage: 0.6% (SAFE TIER)", "#00FF88", true},
      {"caution above 80", true, 10000.0, false, "20012.5", "Wallet: $10000.00 | Usage: 80.0% (CAUTION TIER)",
       "yellow", true},
      {"blocked above 95", true, 10000.0, false, "23762.5",
       "Wallet: $10000.00 | Usage: 95.0% (BLOCKED: Exceeds 95% Hard Cap)", "#FF3366", true},
      {"wallet 0", true, 0.0, false, "160", "Wallet: $0.00 | Usage: 999.0% (BLOCKED: Exceeds 95% Hard Cap)",
       "#FF3366", true},
      {"empty notional", true, 1000.0, false, "", "Wallet: $1000.00 | Usage: 0.0% (SAFE TIER)", "#00FF88", true},
      {"missing keys", false, 10000.0, false, "160", "Missing API Keys! Cannot verify limits.", "#FF3366", false},
      {"balance fails", true, 10000.0, true, "160", "Error fetching balance: ", "#FF3366", true},
      {"key file unreadable", false, 10000.0, true, "160", "Error fetching balance: ", "#FF3366", false, true},
  };
  std::shared_ptr<const SizingResult> previous;
  for (const auto& c : cases) {
    keys.clear();
    if (c.keys) use_exchange_keys();
    exchange.set_balance(c.balance);
    exchange.clear_faults();
    exchange.clear_requests();
    if (c.fail) exchange.add_fault({.path = "/fapi/v3/account", .times = -1, .http_status = 500, .code = -1000, .msg = "down"});
    const fs::path key_file = file().parent_path() / "key.env";
    fs::remove_all(key_file);
    // A directory in place of the key file makes reading it fail. That has to be reported as an
    // error and not as missing keys, and no request is sent.
    if (c.key_file_unreadable) fs::create_directory(key_file);
    {
      std::lock_guard lock(w->live_lock);
      // Without the reset, wait_sizing() would return the previous case's result at once.
      w->sizing_result.reset();
    }
    w->entry_notional->setText(QString::fromStdString(c.notional));
    w->verify_sizing();
    // No events are processed between the call and this line, so the label still shows the waiting
    // text even if the answer has already come.
    EXPECT_EQ(w->lbl_sizing_warn->text(), "Fetching wallet balance from Binance...") << c.name;
    EXPECT_EQ(control_panel::style_of(w->lbl_sizing_warn).text, "white") << c.name;
    const auto r = wait_sizing();
    ASSERT_TRUE(r) << c.name;
    // previous keeps the old result alive, so a different pointer really means a new object and
    // not a reused address.
    EXPECT_NE(r, previous) << c.name;
    previous = r;
    if (c.fail) {
      // Only the beginning is fixed for errors; the next line requires that a reason follows it.
      EXPECT_EQ(r->text.rfind(c.text, 0), 0u) << c.name << ": " << r->text;
      EXPECT_GT(r->text.size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(r->text, c.text) << c.name;
    }
    EXPECT_EQ(r->colour, c.colour) << c.name;
    EXPECT_EQ(account_requests(), c.request ? 1 : 0) << c.name;
    fs::remove_all(key_file);
    for (const auto& req : exchange.requests()) {
      if (req.path == "/fapi/v3/account") {
        EXPECT_EQ(req.signature, fake::LoggedRequest::Signature::Valid) << c.name;
      }
    }
  }
  // The check prints nothing and never touches the settings file.
  EXPECT_TRUE(out.lines().empty());
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace orvane::test
