#pragma once
// PairsTraderGUI: the control panel's one window and the holder of its
// state. It starts and stops the two workers, shows the trader's status,
// the ratio chart and the filtered log, and keeps the settings file and the
// keys.
//
// Threads: the UI thread builds the window and runs every widget command and
// both timers. Background threads (latency probe, status-record reader,
// reference prices and headlines, symbol list, and short-lived workers)
// never touch a widget: each hands its result over through fields it alone
// writes. Texts, lists and pairs among them are replaced whole under
// live_lock; flags and the latency are atomics; the ratio ring is guarded by
// chart_data_lock. No lock is held while a widget is touched, while the
// other lock is held, or during a wait.
//
// Every widget field carries its field name as its objectName, so tests and
// the screenshot tool find it.

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "control_panel/log_queue.hpp"
#include "control_panel/services.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class QGridLayout;

namespace orvane::control_panel {

class RatioChart;
struct ApiKeys;
enum class ToggleAction;

// The pair (label text, text colour) of one finished sizing check.
struct SizingResult {
  std::string text;
  std::string colour;
};

// The outcome of one close of every open position, for the user: the lines
// it printed (for the log view) and its message box.
struct ForceCloseReport {
  bool failed = false;
  std::string title;
  std::string text;
  std::vector<std::string> lines;
};

class PairsTraderGUI : public QMainWindow {
  Q_OBJECT

 public:
  explicit PairsTraderGUI(Services services, QWidget* parent = nullptr);
  ~PairsTraderGUI() override;

  // --- state fields, in their order ---------------------------------------
  std::atomic<int> latency_ms{0};
  std::atomic<bool> is_unstable{false};
  std::vector<std::unique_ptr<WorkerHandle>> bot_processes;
  std::atomic<bool> bot_running{false};
  // Guarded by live_lock:
  std::string live_z_score = "N/A";
  std::string live_btc = "N/A";
  std::string live_eth = "N/A";
  std::string wallet_advice = "No wallet data yet...";
  std::string live_pnl = "N/A";
  std::string live_anchored_z = "N/A";
  std::string live_status_shm = "STOPPED";
  std::string live_sym_a;
  std::string live_sym_b;
  // The legs of the last record in full ("BTC/USDT:USDT"), for the close's
  // cancels; empty until a record names them.
  std::string live_leg_a;
  std::string live_leg_b;
  std::string live_sol;
  std::string live_bnb;
  std::string live_news;
  // A fresh object per hand-over, so the UI refresh applies each one once.
  std::shared_ptr<const std::vector<std::string>> fetched_pairs;
  std::shared_ptr<const SizingResult> sizing_result;
  // Every close's outcome, oldest first, until the UI refresh shows it.
  std::vector<ForceCloseReport> force_close_reports;
  // UI thread only.
  bool was_in_spread = false;
  std::mutex live_lock;

  // --- palette ---------------------------------------------------------------
  const QString color_bg{"#121212"};
  const QString color_card{"#1E1E1E"};
  const QString color_cyan{"#00E5FF"};
  const QString color_green{"#00FF88"};
  const QString color_red{"#FF3366"};
  const QString color_text_muted{"#888888"};

  // --- fields other parts of the window create -------------------------------
  // The ratio ring: 120 values, 120 zeros at the start; guarded by
  // chart_data_lock.
  boost::circular_buffer<double> chart_data_ratio{120};
  std::mutex chart_data_lock;
  // The pair as last loaded or accepted; unset reads as "".
  std::optional<std::string> loaded_sym_a;
  std::optional<std::string> loaded_sym_b;
  // Created by the first start, kept for the life of the window.
  std::shared_ptr<LogQueue> log_queue;
  // Wall time of the last accepted pair change; unset reads as 0.
  std::optional<double> last_pair_change_time;
  // The template menu's current text.
  std::string strategy_var = "BTC vs ETH (Optimized)";

  // --- navigation -------------------------------------------------------------
  QFrame* sidebar = nullptr;
  QPushButton* btn_dash = nullptr;
  QPushButton* btn_settings = nullptr;
  QPushButton* btn_keys = nullptr;
  QPushButton* btn_history = nullptr;
  QPushButton* btn_settings_app = nullptr;
  QPushButton* btn_help = nullptr;
  QFrame* frm_dash = nullptr;
  QFrame* frm_settings = nullptr;
  QFrame* frm_keys = nullptr;
  QFrame* frm_history = nullptr;
  QFrame* frm_app_settings = nullptr;
  QFrame* frm_help = nullptr;

  // --- dashboard --------------------------------------------------------------
  QLabel* lbl_news = nullptr;
  QPushButton* btn_panic = nullptr;
  QLabel* lbl_clock = nullptr;
  QLabel* val_mark_a = nullptr;
  QLabel* val_mark_b = nullptr;
  QLabel* val_mark_sol = nullptr;
  QLabel* val_mark_bnb = nullptr;
  QLabel* val_balance = nullptr;
  QLabel* val_z = nullptr;
  QLabel* val_az = nullptr;
  QLabel* val_pnl = nullptr;
  QLabel* lbl_z_sub = nullptr;
  QPushButton* btn_toggle = nullptr;
  QFrame* panel_chart = nullptr;
  RatioChart* chart_canvas = nullptr;
  QPlainTextEdit* txt_logs = nullptr;

  // --- strategy page ------------------------------------------------------------
  QComboBox* strategy_dropdown = nullptr;
  QFrame* warn_frame = nullptr;
  QFrame* frm_symbols = nullptr;
  QComboBox* combo_sym_a = nullptr;
  QComboBox* combo_sym_b = nullptr;
  QLineEdit* entry_notional = nullptr;
  QPushButton* btn_check_lim = nullptr;
  QLabel* lbl_sizing_warn = nullptr;
  QLineEdit* entry_zthresh = nullptr;
  QComboBox* combo_risk_mode = nullptr;

  // --- keys page ------------------------------------------------------------------
  QLabel* lbl_ip_banner = nullptr;
  QLineEdit* entry_api_key = nullptr;
  QLineEdit* entry_api_secret = nullptr;
  // Says why the saved keys are not shown when the key store could not be
  // read (locked, a prompt dismissed or left unanswered, no store); else
  // that the last "Save Keys" saved or removed them; hidden otherwise.
  QLabel* lbl_key_store_note = nullptr;

  // --- application settings page ----------------------------------------------------
  QComboBox* theme_combo = nullptr;
  QCheckBox* sw_startup = nullptr;
  QCheckBox* sw_sound = nullptr;

  // --- navigation and lifetime ------------------------------------------------
  void _build_sidebar();
  void select_frame(const std::string& name);
  // Stops the workers, closes the window and ends the process with status
  // 0. While the trader reports an open spread it asks first, as the stop
  // does: yes closes the positions before the program ends, no or cancel
  // keeps the window open and the workers running.
  void on_closing();

  // --- pages ----------------------------------------------------------------------
  void _build_dashboard();
  void _build_settings();
  void _build_apikeys();
  void _build_history();
  void _build_app_settings();
  void _build_help();

  // --- process control ----------------------------------------------------------
  void toggle_bot();
  void start_bot();
  void stop_bot();
  void panic_action();
  // Background thread: closes every open position of the account at market,
  // after cancelling the open orders of every symbol it closes and of
  // `legs` (the trader's two legs), and says how many it cancelled.
  void force_close_all(const std::string& api_key, const std::string& api_secret,
                       const std::vector<std::string>& legs = {});

  // --- live status and timers ---------------------------------------------------
  void shm_tail_loop(std::stop_token stop);
  void ping_loop(std::stop_token stop);
  void update_ui_loop();
  void update_chart_loop();
  // One pass of each background loop, for the loops and for tests.
  void shm_tail_pass();
  void ping_pass();

  // --- reference prices and headlines -------------------------------------------
  void fetch_tickers_news_loop();

  // --- settings file and strategy page -----------------------------------------
  void load_yaml_config();
  void save_yaml_config();
  void _on_strategy_change(const std::string& choice);
  void fetch_binance_pairs();

  // --- keys ---------------------------------------------------------------------------
  void load_env_config();
  void save_env_config();

  // --- data, application settings, help -------------------------------------------
  void export_diagnostics();
  void open_history_folder();
  void _on_theme_change(const std::string& mode);
  void toggle_startup();
  void toggle_sound();

  // --- wallet sizing check ---------------------------------------------------------
  void verify_sizing();

  const Services& services() const { return services_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Starts a background thread that the window ends (stop requested, then
  // joined) when it is destroyed; the process itself ends through
  // on_closing without waiting for any of them. Threads that have finished
  // (a save, a sizing check, a close) are joined at the next start, so a
  // long session does not keep their stacks.
  void start_thread(std::function<void(std::stop_token)> body);

  struct BackgroundThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Services services_;
  std::mutex threads_lock_;
  std::list<BackgroundThread> threads_;
  QGridLayout* grid_ = nullptr;

  // --- process control (own state) ---
  std::mutex force_close_lock_;
  // The workers of the last start, watched by the UI refresh until they end
  // or are stopped. The handles live in bot_processes.
  struct WatchedWorker {
    WorkerRole role;
    WorkerHandle* handle;
    // When its end was seen; it is said once its last output has arrived.
    std::optional<Clock::time_point> end_seen;
    bool reported = false;
  };
  std::vector<WatchedWorker> watched_;
  // Workers of the last start that ended by themselves, as the dashboard
  // names them; kept until the next start.
  struct WorkerEndNote {
    WorkerRole role;
    std::string shown;
  };
  std::vector<WorkerEndNote> worker_end_notes_;
  // Set once a worker of the last start has ended by itself: the trader's
  // status record (or the prices behind it) is no longer live. Read by the
  // status-record reader.
  std::atomic<bool> worker_ended_{false};
  // UI refresh: notes the workers that have ended since the last pass (and
  // reaps them); the lines that say so, for the log view.
  std::vector<std::string> watch_workers_();
  // UI thread: a start refused before anything ran, said in a message box,
  // the log view and the printed output.
  void refuse_start_(const std::string& title, const std::string& text, const std::string& line);
  // Any thread: hands the close's outcome to the UI refresh, which shows it.
  void hand_over_force_close_(ForceCloseReport report);
  // The "Active Trade Warning" question; true on yes.
  bool active_trade_stop_confirmed_();
  // What the start/stop button does at this moment (the trader's last
  // status read under live_lock).
  ToggleAction toggle_action_now_();
  // UI thread: the key pair for a close, taken as every exchange check of
  // the window takes it; nothing (and a printed line) when the key file
  // cannot be read.
  std::optional<ApiKeys> force_close_keys_();
  // The legs whose open orders a force close cancels besides those of what it closes.
  std::vector<std::string> force_close_legs_();
  // UI thread: takes the key pair for a close and starts the close of every
  // open position with it on a background thread.
  void start_force_close();

  // --- live status (own state) ---
  // Appends whole lines at the end of the log view.
  void append_to_log_view_(const QString& lines);
  std::unique_ptr<StatusSource> status_reader_;
  std::unique_ptr<exchange::WebGetter> ping_getter_;
  std::shared_ptr<const std::vector<std::string>> applied_pairs_;
  std::shared_ptr<const SizingResult> applied_sizing_;

  // --- reference prices and headlines (own state) ---

  // --- settings page (own state) ---
  // The sound flag as last loaded or saved; a save writes it when there is
  // no sound switch to read.
  bool loaded_sound_alerts_ = false;
  // A save is waiting for the balance of its hard cap; a save asked for
  // meanwhile runs once that one has ended.
  bool saving_ = false;
  bool save_again_ = false;
  // Start, stop and close asked for while a save waits run once it has
  // ended: the trader then starts on the file written, and the program ends
  // after it.
  bool toggle_after_save_ = false;
  bool close_after_save_ = false;
  void run_after_save_();
  void save_settings_once_();
  void show_symbols_(bool shown);
  void set_strategy_(const std::string& choice);
  // The save's margin usage against the wallet, or nothing when the check
  // is skipped (no keys, a notional that is not a number, any error).
  std::optional<double> hard_cap_check_usage_(const std::string& notional_text);
  // One balance request on a thread of its own while the window keeps
  // painting; the wallet, or nothing on any error.
  std::optional<double> wallet_while_painting_(const std::string& key, const std::string& secret);

  // --- keys page (own state) ---
  // Why the last load could not read the key store; a later load of the same
  // window does not ask it again (a locked store would prompt once more).
  std::exception_ptr key_store_failure_;
  // What the last "Save Keys" did, when the store took it.
  enum class KeysSaved { no, saved, removed };
  KeysSaved keys_saved_ = KeysSaved::no;
  void show_key_store_note_();

  // --- application settings (own state) ---
};

}  // namespace orvane::control_panel
