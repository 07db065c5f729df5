// Live status and timers: the status-record reader and the latency probe on
// their own threads, the UI refresh (500 ms) and the chart redraw (2000 ms)
// on the UI thread.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextCursor>
#include <QTimer>

#include <chrono>
#include <exception>
#include <vector>

#include "control_panel/gui_main.hpp"
#include "control_panel/ratio_chart.hpp"
#include "control_panel/status_texts.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {
namespace {

using namespace std::chrono_literals;

constexpr auto kReaderPeriod = 1000ms;
constexpr auto kProbePeriod = 3000ms;
constexpr int kRefreshMs = 500;
constexpr int kChartMs = 2000;
constexpr auto kProbeLimit = 5000ms;
// What a failed probe reports; anything above this counts as unstable.
constexpr int kFailedLatencyMs = 9999;
constexpr int kUnstableAboveMs = 5000;

constexpr char kGrey[] = "#555555";
constexpr char kPurple[] = "#AA00FF";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Sets the values of a symbol selector and keeps the text it shows.
void set_values_keeping_text(QComboBox* box, const QStringList& values) {
  const QString shown = box->currentText();
  const QSignalBlocker quiet(box);
  box->clear();
  box->addItems(values);
  if (box->isEditable()) {
    box->setEditText(shown);
  } else {
    box->setCurrentText(shown);
  }
}

}  // namespace

// --- status-record reader --------------------------------------------------

void PairsTraderGUI::shm_tail_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    shm_tail_pass();
    if (!services_.sleep_for(kReaderPeriod, stop)) return;
  }
}

void PairsTraderGUI::shm_tail_pass() {
  if (!bot_running.load()) {
    // The reader object stays: it remains attached across stops and starts.
    std::lock_guard lock(live_lock);
    live_status_shm = "STOPPED";
    return;
  }
  // A worker of this start has ended by itself: what the block still holds
  // (or the prices behind it) no longer moves, and must not look live.
  if (worker_ended_.load()) return;
  if (!status_reader_) {
    try {
      status_reader_ = services_.open_status_source();
    } catch (...) {
      status_reader_.reset();
    }
    if (!status_reader_) return;
  }
  try {
    const auto record = status_reader_->read();
    if (!record || (record->is_object() && record->empty())) return;
    StatusTexts t = status_texts(*record);  // throws on a value of the wrong kind
    {
      std::lock_guard lock(live_lock);
      live_status_shm = std::move(t.status);
      live_btc = std::move(t.mark_a);
      live_eth = std::move(t.mark_b);
      live_sym_a = std::move(t.sym_a);
      live_sym_b = std::move(t.sym_b);
      live_leg_a = std::move(t.leg_a);
      live_leg_b = std::move(t.leg_b);
      live_z_score = std::move(t.z_score);
      live_anchored_z = std::move(t.anchored_z);
      live_pnl = std::move(t.pnl);
      wallet_advice = std::move(t.wallet_advice);
    }
    if (const auto ratio = ratio_sample(t.mark_a_value, t.mark_b_value)) {
      std::lock_guard lock(chart_data_lock);
      chart_data_ratio.push_back(*ratio);
    }
  } catch (...) {
    // Made again on the next pass.
    status_reader_.reset();
  }
}

// --- latency probe -------------------------------------------------------------

void PairsTraderGUI::ping_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ping_pass();
    if (!services_.sleep_for(kProbePeriod, stop)) return;
  }
}

void PairsTraderGUI::ping_pass() {
  int latency = kFailedLatencyMs;
  try {
    if (!ping_getter_) ping_getter_ = services_.make_web_getter();
    exchange::WebGetOptions options;
    options.timeout = kProbeLimit;
    options.max_body = 64 * 1024;
    // Every probe sets up its own connection, so the figure always holds
    // the name lookup, the connect and the TLS handshake.
    options.fresh_connection = true;
    const auto started = services_.clock->steady();
    const auto answer = ping_getter_->get(services_.endpoints.fapi_url + "/fapi/v1/ping", options);
    const auto elapsed = services_.clock->steady() - started;
    if (answer.status == 200) {
      latency = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  } catch (...) {
    // Every failure counts as one; the next probe starts afresh.
  }
  latency_ms = latency;
  is_unstable = latency == kFailedLatencyMs || latency > kUnstableAboveMs;
}

// --- UI refresh ------------------------------------------------------------------

void PairsTraderGUI::update_ui_loop() {
  // 0. The workers this window started: one that has ended is reaped and
  // said at once, and the dashboard below shows what still runs.
  std::vector<std::string> ended_lines;
  try {
    ended_lines = watch_workers_();
  } catch (const std::exception&) {
  }

  // 1. Copies of what the threads handed over; no lock beyond this block.
  std::string status, btc, eth, sym_a, sym_b, z, az, pnl, advice, sol, bnb, news;
  std::shared_ptr<const std::vector<std::string>> pairs;
  std::shared_ptr<const SizingResult> sizing;
  std::vector<ForceCloseReport> close_reports;
  {
    std::lock_guard lock(live_lock);
    status = live_status_shm;
    btc = live_btc;
    eth = live_eth;
    sym_a = live_sym_a;
    sym_b = live_sym_b;
    z = live_z_score;
    az = live_anchored_z;
    pnl = live_pnl;
    advice = wallet_advice;
    sol = live_sol;
    bnb = live_bnb;
    news = live_news;
    pairs = fetched_pairs;
    sizing = sizing_result;
    close_reports.swap(force_close_reports);
  }
  const bool running = bot_running.load();
  // What a worker that ended by itself leaves: the trader's figures are no
  // longer live (a dead trader's record, or a live trader's frozen prices).
  bool trader_ended = false;
  bool recorder_ended = false;
  std::string end_notes;
  // The trader first, whichever end was seen first.
  for (const WorkerRole role : {WorkerRole::trader, WorkerRole::recorder}) {
    for (const auto& note : worker_end_notes_) {
      if (note.role != role) continue;
      (role == WorkerRole::trader ? trader_ended : recorder_ended) = true;
      end_notes += (end_notes.empty() ? "" : "\n") + note.shown;
    }
  }
  const bool stale = !worker_end_notes_.empty();

  // 2.-7. The dashboard. A failure ends these steps for this pass only.
  try {
    lbl_clock->setText(q(clock_text(local_time(services_.clock->wall()))));

    WidgetStyle toggle = style_of(btn_toggle);
    if (running) {
      // What still runs: a stop ends it.
      btn_toggle->setText(trader_ended     ? "STOP BOT\n(TRADER ENDED)"
                          : recorder_ended ? "STOP BOT\n(RECORDER ENDED)"
                                           : "STOP BOT\n(RUNNING)");
      toggle.text = toggle.border = color_red;
      toggle.fill = "#330011";
    } else {
      btn_toggle->setText(is_unstable.load() ? "START BOT\n(HIGH LATENCY)" : "START BOT\n(SHUTDOWN)");
      toggle.text = toggle.border = color_green;
      toggle.fill = "transparent";
    }
    set_style(btn_toggle, toggle);

    // The market cards and the balance keep their last texts after a stop.
    // The legs' prices come from the trader's record: frozen ones are not shown.
    if (!sym_a.empty()) {
      val_mark_a->setText(q(sym_a + "\n$" + (stale ? "---" : btc)));
      val_mark_b->setText(q(sym_b + "\n$" + (stale ? "---" : eth)));
    }
    if (!sol.empty()) val_mark_sol->setText(q("SOL\n$" + sol));
    if (!bnb.empty()) val_mark_bnb->setText(q("BNB\n$" + bnb));
    if (!news.empty()) lbl_news->setText(QString::fromUtf8("\U0001F4F0 ") + q(news));

    val_balance->setText(q(advice));
    set_text_colour(val_balance, advice.find("??") != std::string::npos ? color_red : QString("white"));

    if (stale) {
      for (QLabel* l : {val_z, val_az, val_pnl}) {
        l->setText("N/A");
        set_text_colour(l, kGrey);
      }
      lbl_z_sub->setText(q(end_notes));
      set_text_colour(lbl_z_sub, color_red);
    } else if (running && status != "STOPPED") {
      val_z->setText(q(z));
      set_text_colour(val_z, color_cyan);
      val_az->setText(q(az));
      set_text_colour(val_az, kPurple);
      val_pnl->setText(q(pnl));
      set_text_colour(val_pnl, color_green);
      if (status.find("IN SPREAD") != std::string::npos) {
        if (!was_in_spread) {
          was_in_spread = true;
          if (sw_sound && sw_sound->isChecked() && services_.beeper) {
            try {
              services_.beeper->play_trade_alert();
            } catch (const std::exception&) {
              // The alert is not worth a stale status card.
            }
          }
        }
        lbl_z_sub->setText("In Spread (Active)");
        set_text_colour(lbl_z_sub, color_green);
      } else {
        was_in_spread = false;
        lbl_z_sub->setText("Scanning Market");
        set_text_colour(lbl_z_sub, color_text_muted);
      }
    } else {
      for (QLabel* l : {val_z, val_az, val_pnl}) {
        l->setText("N/A");
        set_text_colour(l, kGrey);
      }
      lbl_z_sub->setText("Bot Offline");
      set_text_colour(lbl_z_sub, kGrey);
    }
  } catch (const std::exception&) {
  }

  // 8. Hand-overs, each object applied once (equal contents included). A
  // page not built skips its hand-over until it is.
  try {
    if (pairs && pairs != applied_pairs_ && combo_sym_a && combo_sym_b) {
      QStringList values;
      values.reserve(static_cast<qsizetype>(pairs->size()));
      for (const auto& s : *pairs) values << q(s);
      set_values_keeping_text(combo_sym_a, values);
      set_values_keeping_text(combo_sym_b, values);
      applied_pairs_ = pairs;
    }
    if (sizing && sizing != applied_sizing_ && lbl_sizing_warn) {
      lbl_sizing_warn->setText(q(sizing->text));
      set_text_colour(lbl_sizing_warn, q(sizing->colour));
      applied_sizing_ = sizing;
    }
  } catch (const std::exception&) {
  }

  // 9. The log view: every waiting item, in one append; then the window's
  // own lines (a worker's end after its last words, a close's lines),
  // which the filter leaves alone.
  try {
    QString shown;
    if (log_queue) {
      for (const std::string& item : log_queue->take_all()) {
        if (log_item_hidden(item)) continue;
        shown += q(item);
        if (item.empty() || item.back() != '\n') shown += QLatin1Char('\n');
      }
    }
    for (const std::string& line : ended_lines) shown += q(line) + QLatin1Char('\n');
    for (const auto& report : close_reports)
      for (const std::string& line : report.lines) shown += q(line) + QLatin1Char('\n');
    append_to_log_view_(shown);
  } catch (const std::exception&) {
  }

  // 10.
  if (services_.arm_timers) QTimer::singleShot(kRefreshMs, this, [this] { update_ui_loop(); });

  // The closes' message boxes last: while one is open the refresh goes on.
  for (const auto& report : close_reports) {
    if (report.failed)
      services_.dialogs->error(report.title, report.text);
    else
      services_.dialogs->info(report.title, report.text);
  }
}

void PairsTraderGUI::append_to_log_view_(const QString& lines) {
  if (lines.isEmpty() || !txt_logs) return;
  // Written through the document: the view itself stays read-only.
  QTextCursor end(txt_logs->document());
  end.movePosition(QTextCursor::End);
  end.insertText(lines);
  txt_logs->moveCursor(QTextCursor::End);
  txt_logs->ensureCursorVisible();
}

// --- chart redraw --------------------------------------------------------------

void PairsTraderGUI::update_chart_loop() {
  if (bot_running.load()) {
    try {
      std::vector<double> copy;
      {
        std::lock_guard lock(chart_data_lock);
        copy.assign(chart_data_ratio.begin(), chart_data_ratio.end());
      }
      chart_canvas->set_values(std::move(copy));
    } catch (const std::exception&) {
    }
  }
  if (services_.arm_timers) QTimer::singleShot(kChartMs, this, [this] { update_chart_loop(); });
}

}  // namespace orvane::control_panel
