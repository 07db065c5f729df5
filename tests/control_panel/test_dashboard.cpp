// The dashboard and its live status: the page as built, the UI refresh, the
// status-record reader with the ratio ring, the latency probe, the chart
// redraw, and the trade alert without a device.

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "control_panel/ratio_chart.hpp"
#include "control_panel/status_texts.hpp"
#include "control_panel/tone_beeper.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/platform/shm_names.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using control_panel::PairsTraderGUI;
using control_panel::RatioChart;
using nlohmann::ordered_json;

QString text_colour(QWidget* w) { return control_panel::style_of(w).text; }
std::string text_of(QLabel* l) { return l->text().toStdString(); }

// Local time is UTC for the clock texts of these tests.
struct UtcZone {
  ScopedEnv tz{"TZ", "UTC"};
  // The member above is initialised before this body runs, so tzset already finds TZ set to UTC.
  // Without the call the C library could go on using a zone it had read earlier.
  UtcZone() { ::tzset(); }
  ~UtcZone() { ::tzset(); }
};

// A steady clock that moves by `step` on every reading, and a fixed wall
// time: a probe measures exactly one step.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(duration step) : step_(step) {}
  double wall() const override { return 1750000000.0; }  // 2025-06-15 15:06:40 UTC
  // Reading n returns n times the step, so two readings in a row differ by one step: with 42.7 ms
  // they are 42.7 and 85.4 ms. The counter is mutable because this method is const, and atomic so
  // that threads may read the clock at the same time.
  time_point steady() const override { return time_point{} + step_ * ++readings_; }
  // Finishes at once, so a coroutine that sleeps on this clock is not held up in real time.
  net::awaitable<void> sleep(duration) override { co_return; }

 private:
  duration step_;
  mutable std::atomic<long> readings_{0};
};

// A window on fakes, with the sound switch and the strategy page's widgets
// in place when their own pages do not make them (yet).
struct Dashboard {
  // Member order matters. Members are destroyed in reverse, so the window goes first, while the
  // world's services and the clock they point to are still alive. The time zone is set before any
  // of them is built.
  UtcZone utc;
  SteppingClock clock{0ms};
  GuiWorld world;
  std::unique_ptr<PairsTraderGUI> w;
  int sources_opened = 0;

  Dashboard() {
    world.services.clock = &clock;
    // The original opener is copied before the field is replaced, and the wrapper calls that copy.
    // Calling the field itself would recurse. The count lets the tests see when the window makes a
    // new reader.
    auto open = world.services.open_status_source;
    world.services.open_status_source = [this, open] {
      ++sources_opened;
      return open();
    };
  }
  // The clock and the opener were put in place by the constructor, so the window sees them from
  // its first refresh. Widgets added here get the window as parent, and Qt deletes them with it. A
  // widget the window already has is left alone.
  PairsTraderGUI& make() {
    w = world.make_window();
    if (!w->sw_sound) w->sw_sound = new QCheckBox(w.get());
    if (!w->combo_sym_a) w->combo_sym_a = make_combo();
    if (!w->combo_sym_b) w->combo_sym_b = make_combo();
    if (!w->lbl_sizing_warn) w->lbl_sizing_warn = new QLabel(w.get());
    return *w;
  }
  QComboBox* make_combo() {
    auto* c = new QComboBox(w.get());
    // Editable, because the hand-over test types symbols with setEditText before the list has any
    // entries.
    c->setEditable(true);
    return c;
  }
  // Swaps the record that the fake source hands out. It takes no lock, so with background threads
  // running it must be called before the window is made.
  void record(ordered_json r) { *world.status_record = std::move(r); }
  // One reader pass and one UI refresh.
  void pass() {
    // The order matters: the reader pass copies the record into the live fields, and the refresh
    // then shows those fields. The other way round the widgets would be one pass behind.
    w->shm_tail_pass();
    w->update_ui_loop();
  }
  std::vector<double> ring() {
    // Copied under the lock that guards the ring, oldest value first, so callers can compare the
    // copy without holding the lock.
    std::lock_guard lock(w->chart_data_lock);
    return {w->chart_data_ratio.begin(), w->chart_data_ratio.end()};
  }
};

ordered_json scanning_record() {
  return ordered_json{{"ts", 1750000000.0},        {"status", "SCANNING"},
                      {"sym_a", "BTC/USDT:USDT"},  {"sym_b", "ETH/USDT:USDT"},
                      {"mark_a", 60000.5},         {"mark_b", 3000.25},
                      {"z_score", 1.234},          {"anchored_z", 0.0},
                      {"estimated_pnl", -3.6},     {"wallet_advice", "Wallet OK: $1000.00"}};
}

// --- the page as built -----------------------------------------------------------

TEST(DashboardPage, WidgetsAfterConstructionWithTheirTextsFontsAndColours) {
  Dashboard d;
  auto& w = d.make();
  // The constructor's first UI refresh (stopped) has run.
  enum Family { inter, default_family, consolas };
  struct Case {
    // An object name when the row has a text. When text is null, this is the label's own wording,
    // used to find labels that have no field in the window.
    const char* field;
    const char* text;
    int px;
    bool bold;
    bool italic;
    Family family;
    const char* colour;  // "" = the theme's
  };
  const Case cases[] = {
      {"lbl_news", "Loading Live Crypto News...", 16, false, true, inter, "#00E5FF"},
      {"lbl_clock", "03:06 PM\nJun 15, 2025", 12, false, false, inter, "#888888"},
      {"val_mark_a", "Sym A\n$---", 14, false, false, inter, "#DCE4EE"},
      {"val_mark_b", "Sym B\n$---", 14, false, false, inter, "#DCE4EE"},
      {"val_mark_sol", "SOL\n$---", 14, false, false, inter, "#DCE4EE"},
      {"val_mark_bnb", "BNB\n$---", 14, false, false, inter, "#DCE4EE"},
      {"val_balance", "No wallet data yet...", 24, true, false, inter, "white"},
      {"val_z", "N/A", 36, true, false, inter, "#555555"},
      {"val_az", "N/A", 36, true, false, inter, "#555555"},
      {"val_pnl", "N/A", 36, true, false, inter, "#555555"},
      {"lbl_z_sub", "Bot Offline", 16, true, false, inter, "#555555"},
      {"btn_panic", "\xF0\x9F\x9A\xA8 PANIC CLOSE ALL", 13, true, false, default_family, ""},
      {"btn_toggle", "START BOT\n(SHUTDOWN)", 18, true, false, default_family, "#00FF88"},
      {"txt_logs", "", 11, false, false, consolas, "#A0A0A0"},
      // Labels without a field, by their text.
      {"Dashboard - Real-Time Stats", nullptr, 24, true, false, inter, "#FFFFFF"},
      {"Market Overview", nullptr, 16, false, false, inter, "white"},
      {"Account Balance", nullptr, 16, false, false, inter, "white"},
      {"Live Z-Score:", nullptr, 14, false, false, inter, "white"},
      {"Anchored Z:", nullptr, 14, false, false, inter, "white"},
      {"Estimated PnL:", nullptr, 14, false, false, inter, "white"},
      {"Status:", nullptr, 14, false, false, inter, "white"},
      {"Sanitized Live System Logs (Math Protected)", nullptr, 14, false, false, inter, "white"},
  };
  for (const auto& c : cases) {
    QWidget* widget = nullptr;
    QString text;
    if (c.text) {
      widget = find<QWidget>(*w.frm_dash, c.field);
      ASSERT_TRUE(widget) << c.field;
      // qobject_cast gives null for a widget of another class, so just the matching line fills the
      // text.
      if (auto* l = qobject_cast<QLabel*>(widget)) text = l->text();
      if (auto* b = qobject_cast<QPushButton*>(widget)) text = b->text();
      if (auto* t = qobject_cast<QPlainTextEdit*>(widget)) text = t->toPlainText();
      EXPECT_EQ(text.toStdString(), c.text) << c.field;
    } else {
      for (auto* l : w.frm_dash->findChildren<QLabel*>())
        if (l->text() == QString::fromUtf8(c.field)) widget = l;
      ASSERT_TRUE(widget) << c.field;
    }
    const QFont f = widget->font();
    EXPECT_EQ(f.pixelSize(), c.px) << c.field;
    EXPECT_EQ(f.bold(), c.bold) << c.field;
    EXPECT_EQ(f.italic(), c.italic) << c.field;
    // The default family has no fixed name, as it depends on the machine. Those rows therefore
    // check only that neither Inter nor Consolas was set.
    const QString wanted = c.family == inter ? "Inter" : c.family == consolas ? "Consolas" : "";
    if (wanted.isEmpty()) {
      EXPECT_FALSE(f.families().contains("Inter") || f.families().contains("Consolas")) << c.field;
    } else {
      EXPECT_TRUE(f.families().contains(wanted)) << c.field;
    }
    EXPECT_EQ(text_colour(widget).toStdString(), c.colour) << c.field;
  }

  // Buttons, cards, log view and ring.
  EXPECT_EQ(control_panel::style_of(w.btn_panic).fill, "#AA0000");
  EXPECT_EQ(control_panel::style_of(w.btn_panic).hover_fill, "#FF0000");
  const auto toggle = control_panel::style_of(w.btn_toggle);
  EXPECT_EQ(toggle.fill, "transparent");
  EXPECT_EQ(toggle.hover_fill, "#330011");
  EXPECT_EQ(toggle.border_width, 2);
  EXPECT_EQ(w.btn_toggle->height(), 60);
  struct CardCase {
    QLabel* value;
    int border_width;
    const char* border;
  };
  for (const auto& c : {CardCase{w.val_z, 2, "#00E5FF"}, CardCase{w.val_az, 2, "#AA00FF"},
                        CardCase{w.val_pnl, 0, ""}, CardCase{w.lbl_z_sub, 0, ""}}) {
    // The value label sits directly in its card, so the card's fill, radius and border are read
    // from the parent widget.
    const auto card = control_panel::style_of(c.value->parentWidget());
    EXPECT_EQ(card.fill, "#1E1E1E") << c.value->objectName().toStdString();
    EXPECT_EQ(card.radius, 10) << c.value->objectName().toStdString();
    EXPECT_EQ(card.border_width, c.border_width) << c.value->objectName().toStdString();
    // The border colour is compared only where a border is drawn. With width 0 the colour has no
    // visible effect.
    if (c.border_width) {
      EXPECT_EQ(card.border, c.border) << c.value->objectName().toStdString();
    }
  }
  EXPECT_EQ(control_panel::style_of(w.panel_chart).fill, "#1E1E1E");
  EXPECT_EQ(w.chart_canvas->parentWidget(), w.panel_chart);
  EXPECT_FALSE(w.chart_canvas->plotted());
  EXPECT_EQ(control_panel::style_of(w.txt_logs).fill, "#1E1E1E");
  EXPECT_TRUE(w.txt_logs->isReadOnly());
  // The ring starts full, with 120 zeros at capacity 120. Each append therefore drops the oldest
  // value and the chart has 120 points from the start.
  EXPECT_EQ(d.ring(), std::vector<double>(120, 0.0));
  EXPECT_EQ(w.chart_data_ratio.capacity(), 120u);
}

TEST(DashboardPage, LayoutOfThePageAtItsStartSize) {
  Dashboard d;
  auto& w = d.make();
  w.show();
  // Nested layouts settle one level per round of events.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  // Widgets sit in different nested parents, so their own positions can't be compared. This maps
  // each top left corner into page coordinates.
  const auto top_in_page = [&](QWidget* x) { return x->mapTo(w.frm_dash, QPoint(0, 0)); };
  // Header: title, headline, panic button from the left; the clock at the right.
  EXPECT_LT(top_in_page(w.lbl_news).x(), top_in_page(w.btn_panic).x());
  EXPECT_GT(top_in_page(w.lbl_clock).x(), top_in_page(w.btn_panic).x());
  EXPECT_NEAR(top_in_page(w.lbl_clock).x() + w.lbl_clock->width(), w.frm_dash->width() - 30, 1);
  // Rows in their order, each 30 px in from the page's sides.
  const int rows[] = {top_in_page(w.lbl_news).y(), top_in_page(w.val_mark_a).y(), top_in_page(w.val_z).y(),
                      top_in_page(w.btn_toggle).y(), top_in_page(w.chart_canvas).y(), top_in_page(w.txt_logs).y()};
  for (int i = 1; i < 6; ++i) EXPECT_LT(rows[i - 1], rows[i]) << "row " << i;
  EXPECT_EQ(top_in_page(w.btn_toggle).x(), 30);
  // The page width less the 30 px margin on both sides, hence 60.
  EXPECT_EQ(w.btn_toggle->width(), w.frm_dash->width() - 60);
  // The four statistic columns share the width equally (the cards differ
  // only by their outer space: 5 px at the row's ends, 10 between cards).
  const int stat_w = w.val_z->parentWidget()->width();
  for (QLabel* l : {w.val_az, w.val_pnl, w.lbl_z_sub}) EXPECT_NEAR(l->parentWidget()->width(), stat_w, 5);
  // The market value lies one level deeper than the balance, so its card is the parent's parent.
  EXPECT_NEAR(w.val_mark_a->parentWidget()->parentWidget()->width(), w.val_balance->parentWidget()->width(), 2);
  // The chart keeps its own height (500 × 300 plus 5 px around); the log
  // view is 100 px high.
  EXPECT_EQ(w.panel_chart->height(), 310);
  EXPECT_EQ(w.txt_logs->height(), 100);

  // What shows on screen: the colours the widgets were built with.
  const QImage shot = w.grab().toImage();
  // Coordinates are given relative to the widget and mapped to the window, because the image
  // covers the whole window.
  const auto colour_at = [&](QWidget* x, int px, int py) { return shot.pixelColor(x->mapTo(&w, QPoint(px, py))); };
  EXPECT_EQ(colour_at(w.frm_dash, 5, 5), QColor("#121212"));
  EXPECT_EQ(colour_at(w.btn_panic, 3, w.btn_panic->height() / 2), QColor("#AA0000"));
  EXPECT_EQ(colour_at(w.btn_toggle, 10, 10), QColor("#121212"));  // transparent while stopped
  // Half way down the 60 px high button and at its left edge, so the sample hits the 2 px border
  // away from the corners.
  EXPECT_EQ(colour_at(w.btn_toggle, 0, 30), QColor("#00FF88"));   // its border
  EXPECT_EQ(colour_at(w.val_z->parentWidget(), 0, 30), QColor("#00E5FF"));
  // Two pixels in from the left falls in the 5 px band around the canvas, so this is the panel's
  // own fill and not the chart's.
  EXPECT_EQ(colour_at(w.panel_chart, 2, 150), QColor("#1E1E1E"));

  // A long headline is cut, never widens the window or moves the clock out.
  {
    // The live fields are shared with the background threads, so a test takes the same lock before
    // it writes them. It is released before the refresh below.
    std::lock_guard lock(w.live_lock);
    w.live_news = std::string(400, 'N');
  }
  w.update_ui_loop();
  QApplication::processEvents();
  EXPECT_EQ(w.width(), 1200);
  EXPECT_NEAR(top_in_page(w.lbl_clock).x() + w.lbl_clock->width(), w.frm_dash->width() - 30, 1);
}

// --- UI refresh ----------------------------------------------------------------------

TEST(UiRefresh, StartStopButtonFollowsRunningAndLatency) {
  struct Case {
    const char* name;
    bool running;
    bool unstable;
    const char* text;
    const char* colour;
    const char* fill;
  };
  // All four combinations of the two flags. High latency changes the text only while stopped; a
  // running bot shows the same text and colours whether or not the connection is slow.
  const Case cases[] = {
      {"stopped", false, false, "START BOT\n(SHUTDOWN)", "#00FF88", "transparent"},
      {"stopped, high latency", false, true, "START BOT\n(HIGH LATENCY)", "#00FF88", "transparent"},
      {"running", true, false, "STOP BOT\n(RUNNING)", "#FF3366", "#330011"},
      {"running, high latency", true, true, "STOP BOT\n(RUNNING)", "#FF3366", "#330011"},
  };
  Dashboard d;
  auto& w = d.make();
  for (const auto& c : cases) {
    // The flags are set directly, so the button's look is tested without starting a trader.
    w.bot_running = c.running;
    w.is_unstable = c.unstable;
    w.update_ui_loop();
    const auto s = control_panel::style_of(w.btn_toggle);
    EXPECT_EQ(w.btn_toggle->text().toStdString(), c.text) << c.name;
    EXPECT_EQ(s.text.toStdString(), c.colour) << c.name;
    // Border and text share one colour and must change together. The hover fill stays the same in
    // all four states, so while running, hovering makes no difference to the fill.
    EXPECT_EQ(s.border.toStdString(), c.colour) << c.name;
    EXPECT_EQ(s.fill.toStdString(), c.fill) << c.name;
    EXPECT_EQ(s.hover_fill, "#330011") << c.name;
  }
}

TEST(UiRefresh, CardsFromTheRecordAndGreyWhileNoneIsShown) {
  Dashboard d;
  auto& w = d.make();

  // Started, no block yet: grey cards, built market texts.
  w.bot_running = true;
  // Running but without a record, the window must keep its built texts instead of showing zeros as
  // if they were prices.
  d.pass();
  EXPECT_EQ(text_of(w.val_mark_a), "Sym A\n$---");
  for (QLabel* l : {w.val_z, w.val_az, w.val_pnl}) {
    EXPECT_EQ(text_of(l), "N/A");
    EXPECT_EQ(text_colour(l), "#555555");
  }
  EXPECT_EQ(text_of(w.lbl_z_sub), "Bot Offline");
  EXPECT_EQ(text_colour(w.lbl_z_sub), "#555555");

  // A record: values in the build colours.
  d.record(scanning_record());
  d.pass();
  EXPECT_EQ(text_of(w.val_mark_a), "BTC\n$60000.50");
  EXPECT_EQ(text_of(w.val_mark_b), "ETH\n$3000.25");
  EXPECT_EQ(text_of(w.val_z), "+1.23");
  EXPECT_EQ(text_colour(w.val_z), "#00E5FF");
  EXPECT_EQ(text_of(w.val_az), "Gathering Data...");
  EXPECT_EQ(text_colour(w.val_az), "#AA00FF");
  EXPECT_EQ(text_of(w.val_pnl), "$-3.60");
  // The profit card keeps its build colour for a loss too: -3.60 is shown in green, so the colour
  // does not tell the sign.
  EXPECT_EQ(text_colour(w.val_pnl), "#00FF88");
  EXPECT_EQ(text_of(w.lbl_z_sub), "Scanning Market");
  EXPECT_EQ(text_colour(w.lbl_z_sub), "#888888");

  // The balance card: red for an oversize warning, white again after it.
  const std::pair<const char*, const char*> advice[] = {
      {"?? Wallet: $100.00 too small for $160.00 per leg", "#FF3366"},
      {"Wallet OK: $1000.00", "white"},
  };
  // The order counts: the warning turns the text red, and the next record must turn it white
  // again. A refresh that set only the warning colour would fail on the second row.
  for (const auto& [text, colour] : advice) {
    auto r = scanning_record();
    r["wallet_advice"] = text;
    d.record(r);
    d.pass();
    EXPECT_EQ(text_of(w.val_balance), text);
    EXPECT_EQ(text_colour(w.val_balance).toStdString(), colour) << text;
  }

  // Reference prices and the headline once their thread has delivered.
  {
    std::lock_guard lock(w.live_lock);
    w.live_sol = "150.25";
    w.live_bnb = "600.00";
    w.live_news = "Markets calm";
  }
  // A refresh without a reader pass is enough, because these three fields are not taken from the
  // status record.
  w.update_ui_loop();
  EXPECT_EQ(text_of(w.val_mark_sol), "SOL\n$150.25");
  EXPECT_EQ(text_of(w.val_mark_bnb), "BNB\n$600.00");
  EXPECT_EQ(w.lbl_news->text(), QString::fromUtf8("\xF0\x9F\x93\xB0 Markets calm"));

  // Stopped: prices and balance stay, the status cards go grey.
  auto r = scanning_record();
  // The warning is shown before the stop, so the checks below can tell that both the balance text
  // and its red colour survive. A white text would not show whether the colour had been reset.
  r["wallet_advice"] = "?? Wallet: $5.00";
  d.record(r);
  d.pass();
  w.bot_running = false;
  // While stopped, the reader pass sets the status to "STOPPED" and leaves the other live fields
  // as they were. That is why prices and balance stay while the refresh greys the status cards.
  d.pass();
  EXPECT_EQ(w.live_status_shm, "STOPPED");
  EXPECT_EQ(text_of(w.val_mark_a), "BTC\n$60000.50");
  EXPECT_EQ(text_of(w.val_balance), "?? Wallet: $5.00");
  EXPECT_EQ(text_colour(w.val_balance), "#FF3366");
  EXPECT_EQ(text_of(w.val_z), "N/A");
  EXPECT_EQ(text_colour(w.val_z), "#555555");
  EXPECT_EQ(text_of(w.lbl_z_sub), "Bot Offline");
}

// The headline and the prices come from outside (a news feed, the exchange,
// the trader's record): markup in them is shown as the characters it is,
// never read as markup.
TEST(UiRefresh, TheHeadlineAndThePricesArePlainText) {
  Dashboard d;
  auto& w = d.make();
  w.bot_running = true;
  auto r = scanning_record();
  // The quote part "/USDT:USDT" is still removed, which leaves "<b>BTC</b>". The other symbol has
  // no such part and is shown whole.
  r["sym_a"] = "<b>BTC</b>/USDT:USDT";
  r["sym_b"] = "<img src=x>";
  d.record(r);
  {
    std::lock_guard lock(w.live_lock);
    w.live_sol = "<i>150</i>";
    // Entities must stay as typed. A label that read them as markup would show "<600>" instead.
    w.live_bnb = "&lt;600&gt;";
    w.live_news = "<a href='https://example.com'>Click</a> &amp; <h1>win</h1>";
  }
  d.pass();
  struct Case {
    QLabel* label;
    QString shown;
  };
  const Case cases[] = {
      {w.lbl_news, QString::fromUtf8("\U0001F4F0 <a href='https://example.com'>Click</a> &amp; <h1>win</h1>")},
      {w.val_mark_a, "<b>BTC</b>\n$60000.50"},
      {w.val_mark_b, "<img src=x>\n$3000.25"},
      {w.val_mark_sol, "SOL\n$<i>150</i>"},
      {w.val_mark_bnb, "BNB\n$&lt;600&gt;"},
  };
  for (const auto& c : cases) {
    const std::string name = c.label->objectName().toStdString();
    // The format is checked as well as the text, because text() returns the same string whichever
    // way the label draws it. Qt's default format guesses, and would take such strings for rich
    // text.
    EXPECT_EQ(c.label->textFormat(), Qt::PlainText) << name;
    EXPECT_EQ(c.label->text(), c.shown) << name;
    EXPECT_FALSE(c.label->openExternalLinks()) << name;
  }
}

TEST(UiRefresh, TradeAlertOnTheRisingEdgeOfInSpreadOnly) {
  // Each step: the record's status (nullopt: stopped), the switch, and the
  // alerts played so far.
  struct Step {
    std::optional<const char*> status;
    bool sound;
    int alerts;
    const char* card;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // An alert needs a change into the spread while the switch is on. In the third row the first
  // pass notes the spread with the sound off, so step 2 is no longer an edge and plays nothing.
  // SCANNING in step 3 clears the state, and step 4 plays the first alert. In the last row the
  // stop does not clear it, so the restart stays silent.
  const Case cases[] = {
      {"two passes in spread play one alert",
       {{"SCANNING", true, 0, "Scanning Market"},
        {"IN SPREAD", true, 1, "In Spread (Active)"},
        {"IN SPREAD", true, 1, "In Spread (Active)"}}},
      {"every new edge plays again",
       {{"IN SPREAD", true, 1, "In Spread (Active)"},
        {"SCANNING", true, 1, "Scanning Market"},
        {"IN SPREAD (CHASING)", true, 2, "In Spread (Active)"}}},
      {"sound off at the edge: none, and none when switched on later",
       {{"IN SPREAD", false, 0, "In Spread (Active)"},
        {"IN SPREAD", true, 0, "In Spread (Active)"},
        {"SCANNING", true, 0, "Scanning Market"},
        {"IN SPREAD", true, 1, "In Spread (Active)"}}},
      {"a spread held across a stop and a restart: no second alert",
       {{"IN SPREAD", true, 1, "In Spread (Active)"},
        {std::nullopt, true, 1, "Bot Offline"},
        {"IN SPREAD", true, 1, "In Spread (Active)"}}},
  };
  for (const auto& c : cases) {
    // A fresh window for each row, so neither the alert count nor the remembered spread state
    // carries over from the row before.
    Dashboard d;
    auto& w = d.make();
    int step = 0;
    for (const auto& s : c.steps) {
      ++step;
      w.sw_sound->setChecked(s.sound);
      w.bot_running = s.status.has_value();
      // On a stopped step the old record stays in place. The reader ignores it while the bot is
      // not running, and the card must read "Bot Offline".
      if (s.status) {
        auto r = scanning_record();
        r["status"] = *s.status;
        d.record(r);
      }
      d.pass();
      EXPECT_EQ(d.world.beeper->alerts, s.alerts) << c.name << ", step " << step;
      EXPECT_EQ(text_of(w.lbl_z_sub), s.card) << c.name << ", step " << step;
      if (std::string(s.card) == "In Spread (Active)") {
        EXPECT_EQ(text_colour(w.lbl_z_sub), "#00FF88") << c.name << ", step " << step;
      }
    }
  }

  // The sound switch is off as built: the alert stays off.
  GuiWorld world;
  auto w = world.make_window();
  ASSERT_FALSE(w->sw_sound->isChecked());
  w->bot_running = true;
  *world.status_record = ordered_json{{"status", "IN SPREAD"}};
  w->shm_tail_pass();
  w->update_ui_loop();
  EXPECT_EQ(world.beeper->alerts, 0);
  // The spread is remembered although no alert was played, so turning the sound on later in the
  // same spread stays silent.
  EXPECT_TRUE(w->was_in_spread);
}

TEST(UiRefresh, HandOversAppliedOnceEachAlsoWhenEqualInContent) {
  Dashboard d;
  auto& w = d.make();
  w.combo_sym_a->setEditText("BTC/USDT:USDT");
  w.combo_sym_b->setEditText("ETH/USDT:USDT");
  const std::vector<std::string> list{"BTC/USDT:USDT", "ETH/USDT:USDT", "SOL/USDT:USDT"};
  const auto items = [](QComboBox* c) {
    std::vector<std::string> v;
    for (int i = 0; i < c->count(); ++i) v.push_back(c->itemText(i).toStdString());
    return v;
  };
  // Each call makes new objects, even for equal contents, so a repeated result still counts as a
  // new hand-over. Both pointers are set under the lock, as a worker thread would have to do.
  const auto hand_over = [&](std::vector<std::string> pairs, control_panel::SizingResult sizing) {
    std::lock_guard lock(w.live_lock);
    w.fetched_pairs = std::make_shared<const std::vector<std::string>>(std::move(pairs));
    w.sizing_result = std::make_shared<const control_panel::SizingResult>(std::move(sizing));
  };

  hand_over(list, {"SAFE: 12.5% of wallet", "#00FF88"});
  w.update_ui_loop();
  for (QComboBox* c : {w.combo_sym_a, w.combo_sym_b}) EXPECT_EQ(items(c), list);
  // Filling the list must not replace what was in the edit field, or the user's symbols would
  // change whenever the pairs arrive.
  EXPECT_EQ(w.combo_sym_a->currentText(), "BTC/USDT:USDT");
  EXPECT_EQ(w.combo_sym_b->currentText(), "ETH/USDT:USDT");
  EXPECT_EQ(w.lbl_sizing_warn->text(), "SAFE: 12.5% of wallet");
  EXPECT_EQ(text_colour(w.lbl_sizing_warn), "#00FF88");

  // The user (or another page) changes the widgets; the same hand-overs are
  // not applied again.
  w.combo_sym_a->clear();
  w.lbl_sizing_warn->setText("Fetching wallet balance from Binance...");
  w.update_ui_loop();
  // The list stays empty, which shows that the refresh did not apply the hand-over it had already
  // used.
  EXPECT_EQ(w.combo_sym_a->count(), 0);
  EXPECT_EQ(w.lbl_sizing_warn->text(), "Fetching wallet balance from Binance...");

  // New hand-overs with the same contents are applied.
  hand_over(list, {"SAFE: 12.5% of wallet", "#00FF88"});
  w.update_ui_loop();
  EXPECT_EQ(items(w.combo_sym_a), list);
  EXPECT_EQ(w.lbl_sizing_warn->text(), "SAFE: 12.5% of wallet");
}

TEST(UiRefresh, LogViewShowsUnfilteredItemsEachOnItsOwnLine) {
  Dashboard d;
  auto& w = d.make();
  // Before the first start there is no queue: nothing happens.
  w.update_ui_loop();
  EXPECT_TRUE(w.txt_logs->toPlainText().isEmpty());

  struct Case {
    const char* item;
    bool shown;
  };
  // Matching looks inside words: "Configuration" is hidden for "ratio" and "threshold" for "hold".
  // The shown rows cover the line end rule: an item ending in a line feed gets no second one, and
  // an empty item gives one empty line.
  const Case cases[] = {
      {"[PAIRS ENTRY] LONG spread opened", true},
      {"Configuration loaded", false},   // "ratio"
      {"Entry threshold 3.0", false},    // "hold"
      {"Z-SCORE +4.1", false},
      {"z-Score -2.0", false},
      {"[EXEC] both legs filled\n", true},  // already ends its line
      {"half-life 12", false},
      {"mean 0.5", false},
      {"deviation", false},
      {"Kalman", false},
      {"zscore", false},
      {"SHM attached", false},
      {"MATH", false},
      {"z=4", false},
      {"DynZ", false},
      {"decay", false},
      {"Hedge", false},
      {"CorrMin", false},
      {"sizing", false},
      {"Notional", false},
      {"StopLoss", false},
      {"Profile", false},
      {"[HEARTBEAT] alive", true},
      {"", true},  // an empty item is an empty line
  };
  w.log_queue = std::make_shared<control_panel::LogQueue>();
  std::string expected;
  for (const auto& c : cases) {
    // Hidden items are queued too, so the size check below proves that the refresh takes them out
    // and doesn't leave them waiting.
    w.log_queue->put_nowait(c.item);
    if (!c.shown) continue;
    const std::string item = c.item;
    expected += item;
    if (item.empty() || item.back() != '\n') expected += '\n';
  }
  w.update_ui_loop();
  EXPECT_EQ(w.log_queue->size(), 0u);
  EXPECT_EQ(w.txt_logs->toPlainText().toStdString(), expected);
  EXPECT_TRUE(w.txt_logs->isReadOnly());

  // Later items go below, and the view follows the end.
  w.resize(1200, 850);
  // The view has to be shown and laid out before its scroll bar has a real range. Fifty lines are
  // far more than fit into its 100 px.
  w.show();
  for (int i = 0; i < 50; ++i) w.log_queue->put_nowait("[LIVE] line " + std::to_string(i));
  w.update_ui_loop();
  QApplication::processEvents();
  EXPECT_TRUE(w.txt_logs->toPlainText().endsWith("[LIVE] line 49\n"));
  EXPECT_EQ(w.txt_logs->verticalScrollBar()->value(), w.txt_logs->verticalScrollBar()->maximum());
  // Without this, the check above could pass as 0 equals 0 in a view that never needed to scroll.
  EXPECT_GT(w.txt_logs->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(w.txt_logs->isReadOnly());
}

TEST(UiRefresh, FilterWordsAreTheNineteenInTheirOrder) {
  const std::vector<std::string_view> words(control_panel::kLogFilterWords.begin(),
                                            control_panel::kLogFilterWords.end());
  EXPECT_EQ(words, (std::vector<std::string_view>{"z-score", "half-life", "mean", "deviation", "ratio", "kalman",
                                                  "zscore", "shm", "math", "z=", "dynz", "decay", "hedge", "hold",
                                                  "corrmin", "sizing", "notional", "stoploss", "profile"}));
  for (const auto w : words) {
    std::string upper(w);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Each word is upper-cased and set between two letters, as in "xZ=y". This proves that case is
    // ignored and that no word boundary is needed.
    EXPECT_TRUE(control_panel::log_item_hidden("x" + upper + "y")) << w;
  }
  EXPECT_FALSE(control_panel::log_item_hidden("[EXEC] order placed"));
  // Why the trader ended shows, whatever words its reason holds.
  EXPECT_FALSE(control_panel::log_item_hidden(
      "CRITICAL ERROR IN TRADER: z_entry_threshold -1.0 is not above 0: the trader would enter a spread at every tick"));
  // "configuration" holds the filter word "ratio", and the message above holds "hold" in
  // "threshold". Both must still be shown.
  EXPECT_FALSE(control_panel::log_item_hidden(
      "CRITICAL ERROR IN TRADER: PairsTrader requires at least two symbols in the configuration."));
  // The exemption depends on the item beginning with the error text. With "[PAIRS] " in front the
  // normal filter applies, and "hedge" hides the item.
  EXPECT_TRUE(control_panel::log_item_hidden("[PAIRS] CRITICAL ERROR IN TRADER: hedge"));
  // Lower-casing is Unicode's: the Kelvin sign reads as "k", capital
  // letters with accents do not hide an item by themselves.
  EXPECT_TRUE(control_panel::log_item_hidden("\xE2\x84\xAA" "ALMAN filter"));
  EXPECT_TRUE(control_panel::log_item_hidden("\xC3\x89tat: HEDGE"));
  EXPECT_FALSE(control_panel::log_item_hidden("\xC3\x89tat: ok \xF0\x9F\x9A\x80"));
}

TEST(UiRefresh, ClockTextInTwelveHourFormWithEnglishNames) {
  struct Case {
    int hour, minute, day, month, year;
    const char* text;
  };
  // The edges of the twelve hour clock: hour 0 reads as 12 AM, hour 12 as 12 PM and hour 13 as 01
  // PM. Months count from 0 as in std::tm, so 5 is June.
  const Case cases[] = {
      {0, 5, 1, 0, 2026, "12:05 AM\nJan 01, 2026"},   {11, 59, 9, 1, 2025, "11:59 AM\nFeb 09, 2025"},
      {12, 0, 15, 5, 2025, "12:00 PM\nJun 15, 2025"}, {13, 7, 31, 11, 2025, "01:07 PM\nDec 31, 2025"},
      {23, 30, 5, 8, 2024, "11:30 PM\nSep 05, 2024"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_mday = c.day;
    t.tm_mon = c.month;
    t.tm_year = c.year - 1900;
    EXPECT_EQ(control_panel::clock_text(t), c.text) << c.text;
  }
}

// --- status-record reader and the ring -----------------------------------------------

TEST(StatusReader, TextsOfARecord) {
  struct Case {
    const char* name;
    ordered_json changes;  // applied to the scanning record; null = remove the key
    const char* field;
    const char* text;
  };
  // The limit itself still counts as no data: 0.0001 gives "Gathering Data...", while -0.004 is
  // large enough to show and rounds to "-0.00". Two rows depend on how doubles are stored: -1.005
  // is held as slightly less in size and gives "-1.00", and 0.005 as slightly more and gives
  // "0.01".
  const Case cases[] = {
      {"z just above zero", {{"z_score", 0.00005}}, "z", "Gathering Data..."},
      {"z at the limit", {{"z_score", 0.0001}}, "z", "Gathering Data..."},
      {"z rounding to minus zero", {{"z_score", -0.004}}, "z", "-0.00"},
      {"z positive", {{"z_score", 1.234}}, "z", "+1.23"},
      {"z as a whole number", {{"z_score", -2}}, "z", "-2.00"},
      {"anchored z flat", {{"anchored_z", 0.0}}, "az", "Gathering Data..."},
      {"anchored z", {{"anchored_z", -1.005}}, "az", "-1.00"},
      {"pnl zero", {{"estimated_pnl", 0.0}}, "pnl", "$+0.00"},
      {"pnl loss", {{"estimated_pnl", -3.6}}, "pnl", "$-3.60"},
      {"pnl gain", {{"estimated_pnl", 1.2}}, "pnl", "$+1.20"},
      {"no sym_a", {{"sym_a", nullptr}}, "sym_a", "SymA"},
      {"no sym_b", {{"sym_b", nullptr}}, "sym_b", "SymB"},
      {"quote removed everywhere", {{"sym_a", "X/USDT:USDTY/USDT:USDT"}}, "sym_a", "XY"},
      {"other quote kept", {{"sym_b", "ETH/BUSD:BUSD"}}, "sym_b", "ETH/BUSD:BUSD"},
      {"price", {{"mark_a", 0.005}}, "mark_a", "0.01"},
      {"no price", {{"mark_b", nullptr}}, "mark_b", "0.00"},
      {"no status", {{"status", nullptr}}, "status", "UNKNOWN"},
      {"no advice", {{"wallet_advice", nullptr}}, "advice", "No wallet data..."},
  };
  for (const auto& c : cases) {
    ordered_json r = scanning_record();
    for (const auto& [k, v] : c.changes.items()) {
      // In this table null means that the key is taken out. A key that is present with a null
      // value is a different input and is tested after the loop.
      if (v.is_null()) {
        r.erase(k);
      } else {
        r[k] = v;
      }
    }
    const auto t = control_panel::status_texts(r);
    const std::map<std::string, std::string> fields{{"z", t.z_score},       {"az", t.anchored_z},
                                                    {"pnl", t.pnl},         {"sym_a", t.sym_a},
                                                    {"sym_b", t.sym_b},     {"mark_a", t.mark_a},
                                                    {"mark_b", t.mark_b},   {"status", t.status},
                                                    {"advice", t.wallet_advice}};
    EXPECT_EQ(fields.at(c.field), c.text) << c.name;
  }

  // A real the trader could not write as a number comes as null: shown as
  // not a number, never the end of every later pass.
  ordered_json r = scanning_record();
  r["estimated_pnl"] = nullptr;
  r["z_score"] = nullptr;
  // The two fields treat null differently: the profit is printed as not a number with its sign,
  // while z falls back to the text for missing data.
  const auto t = control_panel::status_texts(r);
  EXPECT_EQ(t.pnl, "$+nan");
  EXPECT_EQ(t.z_score, "Gathering Data...");
}

TEST(StatusReader, PassesFillTheFieldsAndTheRing) {
  Dashboard d;
  auto& w = d.make();

  // Stopped: "STOPPED", no reader made, nothing appended.
  d.record(scanning_record());
  w.shm_tail_pass();
  EXPECT_EQ(w.live_status_shm, "STOPPED");
  // The reader is made on the first pass that runs, not when the window is built, so a bot that
  // was never started opens no source.
  EXPECT_EQ(d.sources_opened, 0);

  w.bot_running = true;
  w.shm_tail_pass();
  EXPECT_EQ(d.sources_opened, 1);
  {
    std::lock_guard lock(w.live_lock);
    EXPECT_EQ(w.live_status_shm, "SCANNING");
    EXPECT_EQ(w.live_btc, "60000.50");
    EXPECT_EQ(w.live_eth, "3000.25");
    EXPECT_EQ(w.live_sym_a, "BTC");
    EXPECT_EQ(w.live_sym_b, "ETH");
    EXPECT_EQ(w.live_z_score, "+1.23");
    EXPECT_EQ(w.live_anchored_z, "Gathering Data...");
    EXPECT_EQ(w.live_pnl, "$-3.60");
    EXPECT_EQ(w.wallet_advice, "Wallet OK: $1000.00");
  }
  // An exact comparison is possible because the test does the same division on the same two
  // doubles.
  EXPECT_EQ(d.ring().back(), 60000.5 / 3000.25);

  // mark_b 0 appends nothing; mark_a 0 appends 0.0; an empty map or no
  // record changes nothing.
  struct Case {
    const char* name;
    std::optional<ordered_json> record;
    std::optional<double> appended;
  };
  auto no_b = scanning_record();
  no_b["mark_b"] = 0;
  auto no_a = scanning_record();
  no_a["mark_a"] = 0;
  // A zero mark_b can't be divided by, so the pass skips it. A zero mark_a is a valid ratio of 0.0
  // and is appended.
  const Case cases[] = {
      {"mark_b 0", no_b, std::nullopt},
      {"mark_a 0", no_a, 0.0},
      {"empty map", ordered_json::object(), std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto before = d.ring();
    d.record(c.record ? *c.record : ordered_json());
    // A null JSON value and an absent record are different things to the reader, so the
    // placeholder from the line above is replaced by an empty optional.
    if (!c.record) *d.world.status_record = std::nullopt;
    w.shm_tail_pass();
    auto after = d.ring();
    ASSERT_EQ(after.size(), 120u) << c.name;
    if (c.appended) {
      // The expected ring is the old one moved by one place: the first value goes and the new one
      // joins the end. With nothing appended, the two copies must be equal.
      before.erase(before.begin());
      before.push_back(*c.appended);
    }
    EXPECT_EQ(after, before) << c.name;
  }
  // An empty or absent record is a normal state, so the first reader is still in use after all
  // four rows.
  EXPECT_EQ(d.sources_opened, 1);

  // A value that is not a number: the pass changes nothing and lets go of
  // the reader; the next pass makes a new one.
  {
    std::lock_guard lock(w.live_lock);
    w.live_status_shm = "SCANNING";
  }
  for (const auto& bad : {ordered_json("60000"), ordered_json(true), ordered_json::array({1})}) {
    auto r = scanning_record();
    // The status differs from the one shown, so a pass that stored some fields before it met the
    // bad mark would be noticed by the check below.
    r["status"] = "IN SPREAD";
    r["mark_a"] = bad;
    d.record(r);
    const int opened = d.sources_opened;
    const auto ring_before = d.ring();
    w.shm_tail_pass();
    EXPECT_EQ(w.live_status_shm, "SCANNING") << bad.dump();
    EXPECT_EQ(d.ring(), ring_before) << bad.dump();
    d.record(scanning_record());
    w.shm_tail_pass();
    // The failing pass opened nothing new and only dropped its reader. The pass with the good
    // record then had to open one, hence exactly one more.
    EXPECT_EQ(d.sources_opened, opened + 1) << bad.dump();
  }
  // A record that is not a map at all counts the same.
  d.record(ordered_json::array({1, 2}));
  const int opened = d.sources_opened;
  w.shm_tail_pass();
  w.shm_tail_pass();
  // The first of the two passes fails with the reader it already has and drops it. The second
  // opens a new one and fails again, so the count rises by one and no reader is left.
  EXPECT_EQ(d.sources_opened, opened + 1);

  // The reader stays over a stop.
  d.record(scanning_record());
  w.shm_tail_pass();
  // Read after a good pass, because that pass had to open a reader again. From here on the count
  // must stay the same across the stop and the restart.
  const int kept = d.sources_opened;
  w.bot_running = false;
  w.shm_tail_pass();
  w.bot_running = true;
  w.shm_tail_pass();
  EXPECT_EQ(d.sources_opened, kept);
}

TEST(StatusReader, RingHoldsTheLast120ValuesOldestFirst) {
  Dashboard d;
  auto& w = d.make();
  w.bot_running = true;
  std::vector<double> appended;
  // Ten more than the ring holds, so both phases are covered: zeros being pushed out, then real
  // values. Dividing by 4 is exact in binary, so the comparisons need no tolerance.
  for (int i = 1; i <= 130; ++i) {
    auto r = scanning_record();
    r["mark_a"] = i;
    r["mark_b"] = 4;
    d.record(r);
    w.shm_tail_pass();
    appended.push_back(i / 4.0);
    const auto ring = d.ring();
    ASSERT_EQ(ring.size(), 120u) << i;
    EXPECT_EQ(ring.back(), i / 4.0) << i;
    if (i < 120) {
      // After i appends the new values fill the last i places, and the place before them, 119 - i,
      // still holds a starting zero. For i = 1 that is index 118. From i = 120 no zero is left,
      // hence the condition.
      EXPECT_EQ(ring[119 - static_cast<std::size_t>(i)], 0.0) << i;  // the last zero left
    }
  }
  // The ratios for 11 to 130 remain, that is 2.75 up to 32.5, oldest first.
  EXPECT_EQ(d.ring(), std::vector<double>(appended.end() - 120, appended.end()));
}

// The real channel: a 2 MiB signals block read by a reader configured for
// the 20 MiB default. A header that claims more than the block holds reads
// as nothing; a record that reaches the block's very end reads whole.
TEST(StatusReader, RealSignalsBlockIsNeverReadPastItsEnd) {
  ScopedShmName name("signals");
  SharedMemoryManager writer(true, name.name, SIGNALS_SHM_SIZE);
  Dashboard d;
  // Replaces the counting opener from the Dashboard helper, so it counts by itself. It must be set
  // before the window is made and starts to use the services.
  d.world.services.open_status_source = [&]() -> std::unique_ptr<control_panel::StatusSource> {
    struct Reader final : control_panel::StatusSource {
      explicit Reader(const std::string& n) : shm(false, n) {}  // SHM_SIZE: 20 MiB
      std::optional<ordered_json> read() override { return shm.read(); }
      SharedMemoryManager shm;
    };
    ++d.sources_opened;
    return std::make_unique<Reader>(name.name);
  };
  auto& w = d.make();
  w.bot_running = true;

  // A record padded to end exactly at the block's last byte.
  auto r = scanning_record();
  r["ratio_history"] = "";
  const std::size_t room = SIGNALS_SHM_SIZE - SHM_HEADER_SIZE;
  // The key is first added with an empty string, so the measured size already includes its name
  // and quotes. Each "x" then adds one byte to the dump, as it needs no escape, and the total
  // comes to exactly the room after the header.
  r["ratio_history"] = std::string(room - r.dump().size(), 'x');
  ASSERT_EQ(r.dump().size(), room);
  writer.write(r);
  w.shm_tail_pass();
  EXPECT_EQ(w.live_sym_a, "BTC");
  EXPECT_EQ(d.ring().back(), 60000.5 / 3000.25);

  // A length past the block (within the reader's 20 MiB) reads as nothing.
  {
    auto block = platform::SharedMemory::open(name.name);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), SIGNALS_SHM_SIZE);
    // 3 MiB is more than the 2 MiB block but below the 20 MiB the reader is set up for. A check
    // against the configured size alone would accept it, so the reader has to compare with the
    // size of the block itself.
    const std::uint32_t length = 3u * 1024 * 1024;
    std::memcpy(block->data(), &length, sizeof length);
  }
  {
    std::lock_guard lock(w.live_lock);
    // A marker that no record contains. If it is still there after the pass, the pass stored
    // nothing.
    w.live_sym_a = "unchanged";
  }
  const auto ring_before = d.ring();
  w.shm_tail_pass();
  EXPECT_EQ(w.live_sym_a, "unchanged");
  EXPECT_EQ(d.ring(), ring_before);
}

// --- latency probe ------------------------------------------------------------------------

TEST(LatencyProbe, AgainstALoopbackExchange) {
  fake::FakeExchange exchange;
  exchange.start();
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;
    std::chrono::microseconds elapsed;  // what the clock moves during the request
    int latency;
    bool unstable;
  };
  // The time is cut to whole milliseconds: 42.7 ms gives 42, and 5000.9 ms gives 5000, which is
  // not above the limit. In the failing rows the clock moves by just 1 ms, so 9999 must be set by
  // the failure and can't be a measured time.
  const Case cases[] = {
      {"fast", std::nullopt, 42'700us, 42, false},
      {"5000 ms is still stable", std::nullopt, 5'000'900us, 5000, false},
      {"slow answer", std::nullopt, 5'200'000us, 5200, true},
      {"not found", fake::Fault{.path = "/fapi/v1/ping", .http_status = 404, .raw_body = "no"}, 1ms, 9999, true},
      {"server error", fake::Fault{.path = "/fapi/v1/ping", .http_status = 503, .raw_body = "busy"}, 1ms, 9999, true},
      {"connection dropped", fake::Fault{.path = "/fapi/v1/ping", .drop = true}, 1ms, 9999, true},
  };
  for (const auto& c : cases) {
    UtcZone utc;
    SteppingClock clock(c.elapsed);
    GuiWorld world;
    world.services.clock = &clock;
    world.services.endpoints.fapi_url = exchange.base_url();
    auto w = world.make_window();
    exchange.clear_faults();
    // Cleared after the window is built, so the list checked below holds the probe's own request
    // and nothing from the row before.
    exchange.clear_requests();
    if (c.fault) exchange.add_fault(*c.fault);
    w->ping_pass();
    EXPECT_EQ(w->latency_ms.load(), c.latency) << c.name;
    EXPECT_EQ(w->is_unstable.load(), c.unstable) << c.name;
    const auto requests = exchange.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "GET") << c.name;
    EXPECT_EQ(requests[0].path, "/fapi/v1/ping") << c.name;
    // The probe needs no account, so the key must not travel with it.
    EXPECT_FALSE(requests[0].api_key_sent) << c.name;
    // While stopped the button tells about the latency.
    w->update_ui_loop();
    EXPECT_EQ(w->btn_toggle->text().toStdString(),
              c.unstable ? "START BOT\n(HIGH LATENCY)" : "START BOT\n(SHUTDOWN)")
        << c.name;
  }

  // A probe after a failure works again; nobody listening is a failure.
  GuiWorld world;
  world.services.endpoints.fapi_url = exchange.base_url();
  auto w = world.make_window();
  // Added once and not cleared, yet the second probe succeeds: the fault is used up by the request
  // it hits.
  exchange.add_fault(fake::Fault{.path = "/fapi/v1/ping", .drop = true});
  w->ping_pass();
  EXPECT_EQ(w->latency_ms.load(), 9999);
  w->ping_pass();
  // This window does not use the stepping clock, so the figure is a real one and can only be
  // bounded, not compared exactly.
  EXPECT_LT(w->latency_ms.load(), 5000);
  EXPECT_FALSE(w->is_unstable.load());
  exchange.stop();
  w->ping_pass();
  EXPECT_EQ(w->latency_ms.load(), 9999);
  EXPECT_TRUE(w->is_unstable.load());
}

// Every probe sets up a connection of its own, so that every figure holds
// the connection set-up, as a plain request's does.
TEST(LatencyProbe, EachProbeSetsUpItsOwnConnection) {
  fake::FakeExchange exchange;
  exchange.start();
  GuiWorld world;
  world.services.endpoints.fapi_url = exchange.base_url();
  auto w = world.make_window();
  exchange.clear_requests();
  // The counter runs on from the start of the exchange, so the probes are counted as a difference
  // from this value.
  const int before = exchange.connections_accepted();
  for (int i = 0; i < 3; ++i) {
    w->ping_pass();
    EXPECT_FALSE(w->is_unstable.load()) << "probe " << i;
  }
  EXPECT_EQ(exchange.connections_accepted() - before, 3);
  const auto requests = exchange.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Checked besides the count, since the count alone does not say which connection each request
  // came in on.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);
}

// --- chart ----------------------------------------------------------------------------------

// Pixels of the line's colour (nearly opaque purple) inside `rect`.
int line_pixels(const QImage& img, const QRect& rect) {
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // The tolerance allows for the line being slightly transparent and smoothed at its edges.
      // Red may lie between 141 and 199, green must stay below 40 and blue above 225, which keeps
      // out the dark face colour and grey or white texts.
      if (std::abs(c.red() - 0xAA) < 30 && c.green() < 40 && std::abs(c.blue() - 0xFF) < 30) ++n;
    }
  return n;
}

TEST(RatioChart, PaintsAnyDataWithoutGarbage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> rising(120);
  for (int i = 0; i < 120; ++i) rising[static_cast<std::size_t>(i)] = 20.0 + i * 0.001;
  std::vector<double> with_gap = rising;
  // Twenty missing points in the middle. The parts on both sides must still be drawn, so one NaN
  // may not spoil the scaling or the whole line.
  for (int i = 40; i < 60; ++i) with_gap[static_cast<std::size_t>(i)] = nan;
  struct Case {
    const char* name;
    std::optional<std::vector<double>> values;
    bool line;
  };
  // Rows without a line have fewer than two usable points, except the last one. There the span
  // from -1e308 to 1e308 is too large for a double and becomes infinity, so no scale can be worked
  // out and no line is expected.
  const Case cases[] = {
      {"nothing plotted yet", std::nullopt, false},
      {"120 zeros", std::vector<double>(120, 0.0), true},
      {"equal values", std::vector<double>(120, 19.98), true},
      {"rising", rising, true},
      {"with a gap", with_gap, true},
      {"all NaN", std::vector<double>(120, nan), false},
      {"infinities and NaN only", std::vector<double>{inf, -inf, nan}, false},
      {"one value", std::vector<double>{1.0}, false},
      {"empty", std::vector<double>{}, false},
      {"extremes", std::vector<double>{-1e308, 1e308, 0.0}, false},
  };
  for (const auto& c : cases) {
    RatioChart chart;
    if (c.values) chart.set_values(*c.values);
    QImage img(1200, 850, QImage::Format_ARGB32);
    // Black differs from the face colour, so an area that paint() leaves out would fail the two
    // corner checks below.
    img.fill(Qt::black);
    {
      QPainter p(&img);
      chart.paint(p, img.rect());
    }
    // The face colour everywhere outside the plot; the line inside it.
    EXPECT_EQ(img.pixelColor(2, 2), QColor("#1E1E1E")) << c.name;
    EXPECT_EQ(img.pixelColor(1197, 847), QColor("#1E1E1E")) << c.name;
    const QRect plot(200, 110, 850, 620);  // well inside the axes at this size
    EXPECT_EQ(line_pixels(img, plot) > 0, c.line) << c.name;
  }
}

TEST(RatioChart, AxesScaleToTheData) {
  struct Case {
    const char* name;
    double lo, hi;
    bool data;
    double want_lo, want_hi;
  };
  // The expected ends are the data range plus 5% of its span on each side: 1 to 2 becomes 0.95 to
  // 2.05. A flat line is widened first, by 5% of its value: 20 becomes 19 to 21, and the margin of
  // 0.1 then gives 18.9 to 21.1. A flat zero uses 0.05 instead, and no data gives plain 0 to 1.
  const Case cases[] = {
      {"no data", 0, 0, false, 0.0, 1.0},
      {"all zero", 0, 0, true, -0.055, 0.055},
      {"flat at 20", 20, 20, true, 18.9, 21.1},
      {"flat below zero", -2, -2, true, -2.11, -1.89},
      {"range", 1, 2, true, 0.95, 2.05},
      {"positions", 0, 119, true, -5.95, 124.95},
  };
  for (const auto& c : cases) {
    const auto a = RatioChart::scale(c.lo, c.hi, c.data, 7);
    EXPECT_NEAR(a.lo, c.want_lo, 1e-9) << c.name;
    EXPECT_NEAR(a.hi, c.want_hi, 1e-9) << c.name;
    ASSERT_GE(a.ticks.size(), 2u) << c.name;
    EXPECT_LE(a.ticks.size(), 8u) << c.name;
    for (const double t : a.ticks) {
      EXPECT_GE(t, a.lo - 1e-9) << c.name;
      EXPECT_LE(t, a.hi + 1e-9) << c.name;
    }
  }
  const auto x = RatioChart::scale(0, 119, true, 9);
  // The padded axis runs from -5.95 to 124.95, so in steps of 20 the ticks go from 0 to 120; -20
  // and 140 lie outside. Whole steps need no decimals.
  EXPECT_EQ(x.ticks, (std::vector<double>{0, 20, 40, 60, 80, 100, 120}));
  EXPECT_EQ(x.decimals, 0);
}

TEST(ChartRedraw, DrawsTheRingOnlyWhileRunningAndKeepsItsLastDrawing) {
  Dashboard d;
  auto& w = d.make();
  // The constructor's pass ran while stopped: nothing plotted.
  EXPECT_FALSE(w.chart_canvas->plotted());
  w.bot_running = true;
  d.record(scanning_record());
  w.shm_tail_pass();
  // Run after the reader pass, so the chart draws a ring that already holds the new ratio.
  w.update_chart_loop();
  ASSERT_TRUE(w.chart_canvas->plotted());
  EXPECT_EQ(w.chart_canvas->values(), d.ring());

  w.bot_running = false;
  auto r = scanning_record();
  // A very different ratio goes into the ring while the chart loop is not called. The ring is then
  // ahead of the drawing when the bot stops.
  r["mark_a"] = 1.0;
  w.bot_running = true;
  d.record(r);
  w.shm_tail_pass();
  w.bot_running = false;
  const auto shown = w.chart_canvas->values();
  w.update_chart_loop();
  EXPECT_EQ(w.chart_canvas->values(), shown);
  // Proves that the ring really had changed. Without it, the check above would also pass if a
  // stopped chart were redrawn with the same values.
  EXPECT_NE(shown, d.ring());
}

// --- the threads, for the sanitizer build -------------------------------------------------

TEST(LiveStatusThreads, ReaderAndProbeRunBesideTheUiRefresh) {
  Dashboard d;
  // Must be set before make(), because the window starts its threads while it is being built.
  d.world.services.start_background_threads = true;
  // Real short waits, so the loops spin a little but not wildly.
  d.world.services.sleep_for = [](std::chrono::milliseconds, std::stop_token stop) {
    std::this_thread::sleep_for(1ms);
    // False tells the caller that the wait ended because of a stop, so the loops can finish when
    // the window is destroyed.
    return !stop.stop_requested();
  };
  // Written before the window exists, because the reader thread uses the record from then on and
  // record() takes no lock.
  d.record(scanning_record());
  auto& w = d.make();
  w.bot_running = true;
  w.log_queue = std::make_shared<control_panel::LogQueue>();
  // The thread holds its own shared pointer to the queue, so the queue stays alive for it whatever
  // the window does with its copy.
  std::jthread feeder([q = w.log_queue](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      q->put_nowait("[LIVE] " + std::to_string(i));
      std::this_thread::sleep_for(200us);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 2s;
  // Ends as soon as the reader thread has delivered the price, or after two seconds. In the second
  // case the check on the same text below reports the failure.
  while (std::chrono::steady_clock::now() < until && text_of(w.val_mark_a) != "BTC\n$60000.50") {
    w.update_ui_loop();
    w.update_chart_loop();
    QApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
  // Fifty more rounds once data is flowing, so the refresh and the chart run for a while beside
  // the reader, the probe and the feeder.
  for (int i = 0; i < 50; ++i) {
    w.update_ui_loop();
    w.update_chart_loop();
    std::this_thread::sleep_for(1ms);
  }
  feeder.request_stop();
  // The feeder has ended before the last refresh, so the queue no longer grows while it is being
  // emptied.
  feeder.join();
  EXPECT_EQ(text_of(w.val_mark_a), "BTC\n$60000.50");
  EXPECT_EQ(d.ring().back(), 60000.5 / 3000.25);
  // Nobody listens on the probe's port: 9999.
  EXPECT_EQ(w.latency_ms.load(), 9999);
  w.update_ui_loop();
  // Just the beginning is compared, as the number of items depends on timing. It shows that items
  // arrive in order and that none was lost at the start.
  EXPECT_TRUE(w.txt_logs->toPlainText().startsWith("[LIVE] 0\n[LIVE] 1\n"));
  d.w.reset();  // ends both threads
}

// --- the trade alert without a device --------------------------------------------------------

TEST(TradeAlert, WithoutAnAudioDeviceOneLineAndNoHang) {
  // The test is about the path without a device. On a machine with an output the beeper would play
  // a real sound and not write the line.
  if (!QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "this machine has an audio output";
  // Created before the beeper, so the capture is in place for whatever the beeper writes and is
  // removed after the beeper is gone.
  CaptureSink out;
  control_panel::ToneBeeper beeper;
  beeper.play_trade_alert();
  // The call above does not say when the alert is done, so the test waits for the beeper to be
  // idle before it reads the output. The limit turns a hang into a failure.
  ASSERT_TRUE(beeper.wait_idle(10s));
  EXPECT_EQ(out.lines(), std::vector<std::string>{"Trade alert skipped: no audio output device"});
  beeper.play_trade_alert();
  beeper.play_trade_alert();
  ASSERT_TRUE(beeper.wait_idle(10s));
  // One line from the first call and one from each of the two calls made without a wait between
  // them. The message is not limited to the first alert, and neither request is dropped.
  EXPECT_EQ(out.lines().size(), 3u);
}

}  // namespace
}  // namespace orvane::test
