// The window itself: construction, navigation, closing.

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "control_panel/widgets.hpp"

#include "tests/control_panel/gui_fixture.hpp"

namespace orvane::test {
namespace {

using control_panel::PairsTraderGUI;

// The page buttons in their order, with the page each shows.
struct PageCase {
  // The name select_frame takes; the other two fields are object names for find.
  const char* key;
  const char* button;
  const char* frame;
};
// The tests walk this table, so a page without a row here goes unchecked.
constexpr PageCase kPages[] = {
    {"dashboard", "btn_dash", "frm_dash"},           {"settings", "btn_settings", "frm_settings"},
    {"keys", "btn_keys", "frm_keys"},                {"history", "btn_history", "frm_history"},
    {"app_settings", "btn_settings_app", "frm_app_settings"}, {"help", "btn_help", "frm_help"},
};

// The fill is how the tests tell the selected button, #2A2A2A, from the others, transparent.
QString fill_of(QWidget* w) { return control_panel::style_of(w).fill; }

TEST(Window, StartsOnTheDashboardWithItsStateFieldsInPlace) {
  GuiWorld world;
  auto w = world.make_window();
  EXPECT_EQ(w->windowTitle(), "Orvane Crypto Bot by Kelmar");
  EXPECT_EQ(w->size(), QSize(1200, 850));
  EXPECT_EQ(w->latency_ms.load(), 0);
  EXPECT_FALSE(w->is_unstable.load());
  EXPECT_FALSE(w->bot_running.load());
  EXPECT_TRUE(w->bot_processes.empty());
  EXPECT_EQ(w->live_status_shm, "STOPPED");
  EXPECT_EQ(w->wallet_advice, "No wallet data yet...");
  EXPECT_EQ(w->live_z_score, "N/A");
  EXPECT_TRUE(w->live_sym_a.empty());
  EXPECT_FALSE(w->fetched_pairs);
  EXPECT_FALSE(w->sizing_result);
  EXPECT_FALSE(w->log_queue);
  // The series already holds its 120 points before any price has arrived.
  EXPECT_EQ(w->chart_data_ratio.size(), 120u);
  EXPECT_EQ(w->color_bg, "#121212");
  EXPECT_EQ(w->color_red, "#FF3366");

  for (const auto& p : kPages) {
    auto* b = find<QPushButton>(*w, p.button);
    auto* f = find<QFrame>(*w, p.frame);
    ASSERT_TRUE(b && f) << p.key;
    // The window has not been shown yet, so isVisible would be false for every page; isVisibleTo
    // asks whether the page would appear once the window does.
    EXPECT_EQ(f->isVisibleTo(w.get()), std::string(p.key) == "dashboard") << p.key;
    EXPECT_EQ(fill_of(b), std::string(p.key) == "dashboard" ? "#2A2A2A" : "transparent") << p.key;
  }
  EXPECT_EQ(find<QPushButton>(*w, "btn_dash")->text(), "Dashboard");
  EXPECT_EQ(find<QPushButton>(*w, "btn_settings_app")->text(), "Settings");
}

TEST(Window, SidebarHighlightsThePageShownAndKeepsTheDashboardButtonCyan) {
  GuiWorld world;
  auto w = world.make_window();
  // From here on isVisible is meaningful, because the window itself is on screen.
  w->show();
  // Every page, then the one already shown again, then an unknown key.
  std::vector<std::string> order;
  for (const auto& p : kPages) order.push_back(p.key);
  // "help" is also the last row of kPages, so its button is clicked twice running and must stay
  // selected.
  order.push_back("help");
  order.push_back("nowhere");
  for (const auto& shown : order) {
    // No button leads to an unknown key, so it goes straight to select_frame. It matches no row
    // below, which means every page must be hidden and every button transparent.
    if (shown == "nowhere") {
      w->select_frame(shown);
    } else {
      for (const auto& p : kPages)
        if (shown == p.key) QTest::mouseClick(find<QPushButton>(*w, p.button), Qt::LeftButton);
    }
    for (const auto& p : kPages) {
      const bool selected = shown == p.key;
      EXPECT_EQ(find<QFrame>(*w, p.frame)->isVisible(), selected) << shown << " / " << p.key;
      EXPECT_EQ(fill_of(find<QPushButton>(*w, p.button)), selected ? "#2A2A2A" : "transparent")
          << shown << " / " << p.key;
    }
    // Colour and weight must not follow the selection. The help button is the contrast: white and
    // not bold, even while its own page is shown.
    auto* dash = find<QPushButton>(*w, "btn_dash");
    EXPECT_EQ(control_panel::style_of(dash).text, "#00E5FF") << shown;
    EXPECT_TRUE(dash->font().bold()) << shown;
    EXPECT_EQ(control_panel::style_of(find<QPushButton>(*w, "btn_help")).text, "white") << shown;
    EXPECT_FALSE(find<QPushButton>(*w, "btn_help")->font().bold()) << shown;
  }
}

// Lets the window lay itself out again after a change.
void settle_layout() {
  // One round of layout can post further layout events, so a single pass might measure sizes that
  // are not final.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The window opens at 1200x850 and keeps its size (the one it opened with,
// or the one the user gave it) whatever the live texts say: each long text
// is fitted into its own label, inside its card, and shown whole where a
// smaller font lets it.
TEST(Window, KeepsItsSizeWhenLiveTextsArrive) {
  GuiWorld world;
  auto w = world.make_window();
  w->show();
  settle_layout();
  ASSERT_EQ(w->size(), QSize(1200, 850));

  const std::string long_advice =
      "?? Wallet: $1234567.89 | Configured size ($100000.00) EXCEEDS safe recommendation!";
  {
    // The lock is released at the end of this block, before update_ui_loop runs on the same
    // thread.
    std::lock_guard lock(w->live_lock);
    w->wallet_advice = long_advice;
    w->live_z_score = "Gathering Data...";
    w->live_anchored_z = "Gathering Data...";
    w->live_pnl = "$-1234567.89";
    w->live_status_shm = "IN SPREAD";
    w->live_sym_a = "1000SHIB";
    w->live_sym_b = "1000PEPE";
    w->live_btc = "123456789.12";
    w->live_eth = "123456789.12";
    w->live_sol = "123456789.12";
    w->live_bnb = "123456789.12";
    w->live_news = std::string(87, 'W') + "...";  // the longest headline there is
    // Neither run of letters contains a space, so wrapping between words cannot make this text fit
    // by itself.
    w->sizing_result = std::make_shared<const control_panel::SizingResult>(control_panel::SizingResult{
        "Error fetching balance: " + std::string(40, 'x') + " " + std::string(300, 'y'), "#FF3366"});
  }
  // Just the flag is raised; no worker is started.
  w->bot_running = true;
  // The second size checks that a refresh keeps what the user chose instead of returning to the
  // opening size.
  for (const QSize user : {QSize(1200, 850), QSize(1280, 900)}) {
    w->resize(user);
    settle_layout();
    w->update_ui_loop();
    settle_layout();
    EXPECT_EQ(w->size(), user);
    for (auto* l : w->frm_dash->findChildren<control_panel::FittedLabel*>()) {
      const std::string name = l->objectName().toStdString() + " at " + std::to_string(user.width());
      EXPECT_TRUE(l->parentWidget()->rect().contains(l->geometry())) << name << " leaves its card";
      // The label may draw smaller than its own font says, so the text is measured at the pixel
      // size really shown.
      QFont shown = l->font();
      shown.setPixelSize(l->shown_px());
      const QRect room = l->contentsRect();
      // The height of 1 << 20 is practically unlimited: the text wraps at the label's width and
      // the result tells how tall it really is. A single word wider than the label still shows up
      // as excess width.
      const QRect need = QFontMetrics(shown).boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                                          Qt::TextWordWrap | Qt::AlignLeft, l->shown_text());
      EXPECT_LE(need.width(), room.width()) << name;
      EXPECT_LE(need.height(), room.height()) << name;
    }
  }
  // text() keeps the full advice even where the label shows a shortened form.
  EXPECT_EQ(w->val_balance->text().toStdString(), long_advice);
  // Shown whole, in a smaller font than the card's 36 px.
  for (QLabel* l : {w->val_z, w->val_az}) {
    auto* f = dynamic_cast<control_panel::FittedLabel*>(l);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->shown_text(), "Gathering Data...");
    EXPECT_LT(f->shown_px(), 36);
  }

  // The other pages take their texts the same way.
  for (const char* page : {"settings", "keys"}) {
    // The window is still at the loop's last size, 1280x900, and showing a page that was hidden
    // until now must not make it grow.
    w->select_frame(page);
    settle_layout();
    EXPECT_EQ(w->size(), QSize(1280, 900)) << page;
  }
}

TEST(Window, ClosingWithNothingStartedEndsWithStatusZero) {
  GuiWorld world;
  auto w = world.make_window();
  w->show();
  w->close();
  // The status is recorded by the test world, and the one-element list also proves that closing
  // ended the program exactly once.
  EXPECT_EQ(world.exit_statuses, std::vector<int>{0});
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(world.launcher->starts.empty());
}

}  // namespace
}  // namespace orvane::test
