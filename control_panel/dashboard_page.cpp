// The dashboard page: header with headline, panic button and clock; prices
// and balance; the four statistic cards; the start/stop button; the ratio
// chart; the trader's filtered log. It only builds: the UI refresh and the
// chart redraw (live_status.cpp) fill it.
#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>

#include "control_panel/gui_main.hpp"
#include "control_panel/ratio_chart.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {
namespace {

constexpr int kCardRadius = 10;

// Outer space of a widget the page places with paddings: a box with those
// margins around it.
QBoxLayout* padded(QWidget* w, int left, int top, int right, int bottom, Qt::Alignment align = {}) {
  auto* box = new QVBoxLayout();
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(0);
  box->addWidget(w, 0, align);
  return box;
}

QVBoxLayout* column_of(QWidget* w) {
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  return col;
}

QGridLayout* grid_of(QWidget* w) {
  auto* g = new QGridLayout(w);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(0);
  return g;
}

QFrame* card(QWidget* parent, const QString& fill, const QString& border = {}) {
  auto* f = make_frame(parent, fill, kCardRadius);
  if (!border.isEmpty()) {
    WidgetStyle s = style_of(f);
    s.border = border;
    s.border_width = 2;
    set_style(f, s);
  }
  return f;
}

// A statistic card's caption ("Live Z-Score:"): anchored left, 15 px at the
// sides, 10 px above.
void add_caption(QVBoxLayout* col, QWidget* parent, const char* text) {
  col->addLayout(padded(make_label(parent, text, inter_font(14), "white"), 15, 10, 15, 0, Qt::AlignLeft));
}

constexpr char kCardText[] = "#DCE4EE";

}  // namespace

void PairsTraderGUI::_build_dashboard() {
  // 1. The page and its grid: both columns share the width, the chart row
  // takes the spare height.
  frm_dash = named(make_frame(centralWidget(), color_bg, 0), "frm_dash");
  frm_dash->hide();
  auto* page = grid_of(frm_dash);
  page->setColumnStretch(0, 1);
  page->setColumnStretch(1, 1);
  page->setRowStretch(4, 1);
  const auto place_row = [&](int row, int top, int bottom) {
    auto* frame = make_frame(frm_dash);
    auto* box = new QVBoxLayout();
    box->setContentsMargins(30, top, 30, bottom);
    box->addWidget(frame);
    page->addLayout(box, row, 0, 1, 2);
    return frame;
  };

  // 2. Header row.
  auto* header = place_row(0, 20, 10);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(0, 0, 0, 0);
  header_row->setSpacing(0);
  header_row->addWidget(make_label(header, "Dashboard - Real-Time Stats", inter_font(24, true), "#FFFFFF"));
  // The header leaves the headline little room at the window's own width: it
  // takes two lines there, and the end of a longer one is cut with an
  // ellipsis, never widening the window.
  lbl_news = named(make_fitted_label(header, "Loading Live Crypto News...", inter_font(16, false, true), color_cyan,
                                     {.wrap_lines = 2}),
                   "lbl_news");
  lbl_news->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header_row->addSpacing(30);
  header_row->addWidget(lbl_news);
  header_row->addSpacing(30 + 20);
  WidgetStyle panic;
  panic.fill = "#AA0000";
  panic.hover_fill = "#FF0000";
  btn_panic = named(make_button(header, QString::fromUtf8("\U0001F6A8 PANIC CLOSE ALL"), panic, ui_font(13, true)), "btn_panic");
  connect(btn_panic, &QPushButton::clicked, this, [this] { panic_action(); });
  header_row->addWidget(btn_panic);
  header_row->addSpacing(20);
  header_row->addStretch(1);
  lbl_clock = named(make_label(header, "--:-- --\n--- --, ----", inter_font(12), color_text_muted), "lbl_clock");
  lbl_clock->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  header_row->addWidget(lbl_clock);

  // 3. Price row: market card and balance card.
  auto* prices = place_row(1, 5, 5);
  auto* prices_grid = grid_of(prices);
  prices_grid->setColumnStretch(0, 1);
  prices_grid->setColumnStretch(1, 1);
  auto* market = card(prices, color_card);
  auto* market_col = column_of(market);
  market_col->addLayout(padded(make_label(market, "Market Overview", inter_font(16), "white"), 15, 10, 15, 5, Qt::AlignLeft));
  auto* price_grid_frame = make_frame(market);
  auto* price_grid = grid_of(price_grid_frame);
  price_grid->setColumnStretch(0, 1);
  price_grid->setColumnStretch(1, 1);
  // The card keeps its dark fill in the light appearance too, so the prices
  // keep the dark appearance's text colour rather than following the theme.
  const auto price_label = [&](const char* name, const char* text) {
    auto* l = named(make_fitted_label(price_grid_frame, text, inter_font(14), kCardText, {}), name);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
  };
  val_mark_a = price_label("val_mark_a", "Sym A\n$---");
  val_mark_b = price_label("val_mark_b", "Sym B\n$---");
  val_mark_sol = price_label("val_mark_sol", "SOL\n$---");
  val_mark_bnb = price_label("val_mark_bnb", "BNB\n$---");
  // Leg A's price must not run into leg B's when the balance card leaves
  // this card its narrowest (the reference prices have their own padding).
  price_grid->addLayout(padded(val_mark_a, 0, 0, 12, 0), 0, 0, Qt::AlignLeft);
  price_grid->addWidget(val_mark_b, 0, 1, Qt::AlignLeft);
  price_grid->addLayout(padded(val_mark_sol, 10, 0, 10, 0), 0, 2, Qt::AlignLeft);
  price_grid->addWidget(val_mark_bnb, 0, 3, Qt::AlignLeft);
  market_col->addLayout(padded(price_grid_frame, 15, 0, 15, 10));
  market_col->addStretch(1);
  auto* market_box = padded(market, 0, 0, 10, 0);
  prices_grid->addLayout(market_box, 0, 0);

  auto* balance = card(prices, color_card);
  auto* balance_col = column_of(balance);
  balance_col->addLayout(padded(make_label(balance, "Account Balance", inter_font(16), "white"), 15, 10, 15, 5, Qt::AlignLeft));
  // The wallet advice runs to some 80 characters: two lines of the card,
  // in a smaller font when even that is not enough.
  val_balance = named(make_fitted_label(balance, "Scanning...", inter_font(24, true), "white", {.wrap_lines = 2, .min_px = 16}),
                      "val_balance");
  val_balance->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  balance_col->addLayout(padded(val_balance, 15, 0, 15, 10));
  balance_col->addStretch(1);
  prices_grid->addLayout(padded(balance, 10, 0, 0, 0), 0, 1);

  // 4. Statistics row: two bordered cards, two plain ones.
  auto* stats = place_row(2, 10, 10);
  auto* stats_grid = grid_of(stats);
  for (int c = 0; c < 4; ++c) stats_grid->setColumnStretch(c, 1);
  struct StatCard {
    const char* caption;
    QLabel** field;
    const char* name;
    QString colour;
    QString border;
    int left, right;
  };
  const StatCard stat_cards[] = {
      {"Live Z-Score:", &val_z, "val_z", color_cyan, color_cyan, 0, 5},
      {"Anchored Z:", &val_az, "val_az", "#AA00FF", "#AA00FF", 5, 5},
      {"Estimated PnL:", &val_pnl, "val_pnl", color_green, {}, 5, 5},
  };
  int column = 0;
  for (const auto& s : stat_cards) {
    auto* c = card(stats, color_card, s.border);
    auto* col = column_of(c);
    add_caption(col, c, s.caption);
    // "Gathering Data..." is wider than the card at 36 px: a smaller font.
    *s.field = named(make_fitted_label(c, "N/A", inter_font(36, true), s.colour, {.min_px = 14}), s.name);
    (*s.field)->setAlignment(Qt::AlignCenter);
    const int above = s.field == &val_pnl ? 10 : 5;
    // Clear of the card's border, whatever the value.
    col->addLayout(padded(*s.field, 10, above, 10, 5, Qt::AlignHCenter));
    col->addStretch(1);
    stats_grid->addLayout(padded(c, s.left, 0, s.right, 0), 0, column++);
  }
  auto* status_card = card(stats, color_card);
  auto* status_col = column_of(status_card);
  add_caption(status_col, status_card, "Status:");
  // A worker's end with its signal ("Recorder Ended (SIGKILL)") is wider
  // than the card at 16 px: a smaller font.
  lbl_z_sub = named(
      make_fitted_label(status_card, "Bot Offline", inter_font(16, true), color_text_muted, {.min_px = 11}),
      "lbl_z_sub");
  lbl_z_sub->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_col->addLayout(padded(lbl_z_sub, 15, 10, 15, 5, Qt::AlignLeft));
  status_col->addStretch(1);
  stats_grid->addLayout(padded(status_card, 5, 0, 0, 0), 0, 3);

  // 5. Button row: the start/stop button over the page's whole width.
  auto* button_row = place_row(3, 5, 5);
  auto* button_grid = grid_of(button_row);
  button_grid->setColumnStretch(0, 1);
  auto* inner = make_frame(button_row);
  auto* inner_grid = grid_of(inner);
  inner_grid->setColumnStretch(0, 1);
  WidgetStyle toggle;
  toggle.fill = "transparent";
  toggle.hover_fill = "#330011";
  toggle.text = color_red;
  toggle.border = color_red;
  toggle.border_width = 2;
  btn_toggle = named(make_button(inner, "SHUTDOWN (Click to Start)", toggle, ui_font(18, true)), "btn_toggle");
  btn_toggle->setFixedHeight(60);
  btn_toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(btn_toggle, &QPushButton::clicked, this, [this] { toggle_bot(); });
  inner_grid->addWidget(btn_toggle, 0, 0);
  button_grid->addWidget(inner, 0, 0);

  // 6. Chart row. The row takes the page's spare height; the card keeps the
  // chart's own height, the space below it stays empty.
  auto* chart_row = place_row(4, 10, 10);
  auto* chart_grid = grid_of(chart_row);
  chart_grid->setColumnStretch(0, 1);
  panel_chart = named(card(chart_row, color_card), "panel_chart");
  ChartStyle chart_style;
  chart_style.face = QColor(color_card);
  chart_style.muted = QColor(color_text_muted);
  chart_canvas = named(new RatioChart(panel_chart, chart_style), "chart_canvas");
  chart_canvas->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* chart_box = column_of(panel_chart);
  chart_box->setContentsMargins(5, 5, 5, 5);
  chart_box->addWidget(chart_canvas);
  panel_chart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  chart_grid->addWidget(panel_chart, 0, 0, Qt::AlignTop);
  chart_grid->setRowStretch(1, 1);

  // 7. The ratio ring: 120 zeros; chart_data_lock guards it from here on.
  chart_data_ratio.assign(120, 0.0);

  // 8. Log row.
  auto* log_row = place_row(5, 5, 5);
  auto* log_grid = grid_of(log_row);
  log_grid->setColumnStretch(0, 1);
  auto* log_card = card(log_row, color_card);
  auto* log_col = column_of(log_card);
  add_caption(log_col, log_card, "Sanitized Live System Logs (Math Protected)");
  txt_logs = named(new QPlainTextEdit(log_card), "txt_logs");
  txt_logs->setFont(ui_font(11, false, false, "Consolas"));
  WidgetStyle logs;
  logs.fill = "#1E1E1E";
  logs.text = "#A0A0A0";
  set_style(txt_logs, logs);
  txt_logs->setWordWrapMode(QTextOption::WrapAnywhere);
  txt_logs->setFixedHeight(100);
  log_col->addLayout(padded(txt_logs, 15, 10, 15, 10));
  log_grid->addWidget(log_card, 0, 0);

  // 9. Nobody types into the log.
  txt_logs->setReadOnly(true);
}

}  // namespace orvane::control_panel
