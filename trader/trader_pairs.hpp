#pragma once
// The pairs trader: the one object of the trader process.
//
// It trades the log ratio ln(price of leg A) - ln(price of leg B) of two
// perpetual contracts: one ratio sample every 300 s, a z-score against the
// last 288 samples, a spread (one leg bought, the other sold) opened when the
// z-score passes the entry threshold and closed when the ratio reverts or a
// risk rule fires. Its state lives in the fields below, under the names the
// rest of the trader uses; everything runs on the trader's one event-loop
// thread, so no field is locked.
//
// Where the operations live:
//   profiles.cpp     class constants, PAIR_PROFILES, the constructor
//   state_files.cpp  trade journal, entry state, average state
//   signals.cpp      the trading tick: signal engine and the order of steps
//   exits.cpp        steps 5-8 of the tick: position check, orphan check,
//                    exit rules, spread chase
//   entries.cpp      step 9 of the tick: entry rules
//   execution.cpp    order execution (_execute_spread, entry plan, resting
//                    entry and its abandonment)
//   status.cpp       trader status record, its export, the heartbeat line
//   process.cpp      the module's entry `main` and `run`: start-up, main loop
//   shutdown.cpp     GracefulKiller and the orderly shutdown
//   pnl.cpp          leg notionals, PnL estimate, signed position size
//   history_bootstrap.cpp  ratio history rebuilt from the recorder's files

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/circular_buffer.hpp>
#include <nlohmann/json.hpp>

#include "exchange/endpoints.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/exchange_manager.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "platform/clock.hpp"
#include "trader/held_legs.hpp"
#include "trader/market_snapshot.hpp"
#include "trader/retry.hpp"

namespace orvane {

namespace net = boost::asio;

// Strategy parameters of one pair. The four required values are plain; the
// three optional ones read as none, 0.0 and true when a profile leaves them
// out.
struct PairProfile {
  double Z_ENTRY_THRESHOLD;
  double OVERSHOOT_PCT;
  std::optional<double> DYNAMIC_Z_TARGET;
  double HEDGE_RATIO;
  std::int64_t MAX_HOLD_SEC;
  std::optional<double> CORR_MIN;
  std::optional<bool> Z_DECAY_ENABLED;
};

// A leg price the trader can use: above 0 (a leg the recorder does not
// collect reads 0) and finite.
inline bool usable_price(double price) { return price > 0.0 && std::isfinite(price); }

// USDT carried by each leg. The smaller leg always carries exactly the
// notional per leg; the hedge ratio enlarges the other one (strictly below
// 1.0: leg B; otherwise leg A).
struct LegNotionals {
  double a;
  double b;
};
LegNotionals leg_notionals(double notional_per_leg, double hedge_ratio);

// What the signal engine hands to the later steps of one tick. Lives for one
// tick only.
struct TickSignal {
  double mark_a;
  double mark_b;
  double ts_now;
  double log_ratio;  // ln(mark_a) - ln(mark_b)
  double mean;       // of ratio_history, after this tick's sampling
  double std_dev;    // population standard deviation of the same
  double z_score;    // (log_ratio - mean) / std_dev
  // False while the history holds fewer than 50 samples or no deviation:
  // mean, deviation and z-score are then 0, and the entry rules and the
  // reversion exits wait; the checks and the protection of a held spread
  // (position and orphan checks, stop loss, time limit, emergency stop on
  // the anchored z-score, chase) run.
  bool z_ready = true;
};

// An entry as it will go out, decided before anything is sent: each leg's
// quantity, rounded to its market and checked against the market's minimum
// quantity and notional at the entry price, on legs that read flat just
// before. A refused plan says which leg and why, and sends nothing.
struct EntryPlan {
  double qty_a = 0.0;
  double qty_b = 0.0;
  // Empty when the entry may go out. `refusal_key` names the reason without
  // its numbers, so a repeated refusal is told once a minute.
  std::string refusal;
  std::string refusal_key;
  // The refusal came from a read of the exchange (the markets, the legs'
  // positions), which the next plan would send again.
  bool refused_after_read = false;
  bool ok() const { return refusal.empty(); }
  // The signed quantities the entry aims for: leg A bought on a long spread
  // (direction above 0), leg B sold; the other way round on a short one.
  LegQuantities aim(int direction) const {
    return direction > 0 ? LegQuantities{qty_a, -qty_b} : LegQuantities{-qty_a, qty_b};
  }
};

// One status export: the record for the signals block and the values the
// heartbeat line of the same pass shows.
struct TraderStatus {
  nlohmann::ordered_json record;  // the 22 keys, in order
  std::string status;             // "IN SPREAD" or "SCANNING"
  std::string z_text;             // "N/A" or the z-score with sign and two decimals
  double anchored_z = 0.0;
  double estimated_pnl = 0.0;
};

// Process-level choices that are not settings: the clock, the event loop
// and endpoints of the exchange clients, the two blocks and the input of the
// shutdown question. Tests give their own block names so parallel runs never
// meet.
struct PairsTraderOptions {
  std::reference_wrapper<Clock> clock = system_clock();
  // The event loop the exchange clients run on: the trader's own. Needed
  // before the first exchange call (making an adapter).
  net::any_io_executor executor{};
  // Where the exchange is; nothing: Endpoints::from_environment().
  std::optional<exchange::Endpoints> endpoints{};
  std::string market_shm_name = market_block_name();
  std::size_t market_shm_size = SHM_SIZE;
  std::string signals_shm_name = signals_block_name();
  std::size_t signals_shm_size = SIGNALS_SHM_SIZE;
  // The descriptor the shutdown question reads its answer from.
  int input_fd = 0;
};

// The signal watcher: SIGINT and SIGTERM only set `kill_now`, which the main
// loop reads at the top of each pass. Its handlers run on the trader's event
// loop (an Asio signal set), never inside a signal handler of the system.
class GracefulKiller {
 public:
  // Installs exit_gracefully for SIGINT and SIGTERM on `executor`'s event
  // loop; they stay installed while the killer lives.
  explicit GracefulKiller(net::any_io_executor executor);
  ~GracefulKiller();
  GracefulKiller(const GracefulKiller&) = delete;
  GracefulKiller& operator=(const GracefulKiller&) = delete;

  bool kill_now = false;
  // Sets kill_now; further signals change nothing.
  void exit_gracefully(int signum);

  // Whether a killer is installed in this process: the worker entry then
  // leaves interrupts to it.
  static bool installed();

 private:
  void arm();
  net::signal_set signals_;
  std::shared_ptr<bool> alive_;  // false once the killer is gone
};

class PairsTrader {
 public:
  // ---- Class constants ----
  static const std::map<std::pair<std::string, std::string>, PairProfile> PAIR_PROFILES;
  static constexpr int SAMPLE_INTERVAL_SEC = 300;
  static constexpr std::size_t HISTORY_LENGTH = 288;
  static constexpr double MIN_SPREAD_PCT = 0.0035;
  static constexpr double EMERGENCY_Z_STOP = 10.0;
  static constexpr int EMERGENCY_COOLDOWN_SEC = 14400;
  // After a risk exit, its direction waits at most this long for the
  // z-score to come back inside the entry threshold: as long as the
  // emergency stop's pause.
  static constexpr int RISK_EXIT_PAUSE_SEC = EMERGENCY_COOLDOWN_SEC;
  static constexpr const char* ENTRY_STATE_FILE = "data/entry_state.json";
  // A market snapshot record whose own time is older than this counts as
  // no record: a recorder that hangs with its block still held leaves its
  // last record there, unchanged.
  static constexpr double MARKET_DATA_STALE_SEC = 30.0;
  // The class values of NOTIONAL_PER_LEG and STOP_LOSS_USD. Every object
  // replaces both with its own (fields of the same names below).
  struct ClassDefaults {
    static constexpr double NOTIONAL_PER_LEG = 160.0;
    static constexpr double STOP_LOSS_USD = -24.0;
  };

  // Picks the legs and their profile, applies the settings, prints the set-up
  // lines, loads the average state, prepares the journal and attaches to the
  // two blocks. Throws std::invalid_argument for fewer than two symbols and
  // for settings values that are not numbers; the journal's file errors
  // (std::system_error) reach the caller too.
  explicit PairsTrader(BotConfig cfg, PairsTraderOptions options = {});
  virtual ~PairsTrader();
  PairsTrader(const PairsTrader&) = delete;
  PairsTrader& operator=(const PairsTrader&) = delete;

  // ---- Fields, in the order the constructor creates them ----
  BotConfig cfg;
  // The only road to the exchange: one adapter per symbol, made on first use.
  ExchangeManager exchange_manager;
  std::string sym_a;
  std::string sym_b;
  double Z_ENTRY_THRESHOLD = 0.0;
  double OVERSHOOT_PCT = 0.0;
  std::optional<double> DYNAMIC_Z_TARGET;
  double BASE_HEDGE_RATIO = 0.0;
  double HEDGE_RATIO = 0.0;
  std::int64_t MAX_HOLD_SEC = 0;
  double CORR_MIN = 0.0;
  bool Z_DECAY_ENABLED = true;
  double NOTIONAL_PER_LEG = ClassDefaults::NOTIONAL_PER_LEG;
  double STOP_LOSS_USD = ClassDefaults::STOP_LOSS_USD;

  boost::circular_buffer<double> ratio_history;  // log-ratio samples, oldest first
  double last_sample_ts = 0.0;                   // 0.0 = no sample yet
  bool open_position = false;
  bool closing_position = false;  // an exit was decided; the chase runs
  std::string exit_reason;
  int position_direction = 0;  // +1 long spread, -1 short spread, 0 flat
  double entry_z = 0.0;
  double entry_ts = 0.0;
  double entry_mark_a = 0.0;
  double entry_mark_b = 0.0;
  double entry_mean_ratio = 0.0;
  double entry_std_ratio = 0.0;
  double close_start_ts = 0.0;
  double _last_position_check_ts = 0.0;
  // What the spread holds on the exchange, as a read confirmed it (or, while
  // an entry's fills are not confirmed, what it aims for); kept in the
  // entry-state file.
  HeldLegs held_legs;
  // Average of leg A's price, whatever leg A is; 0.0 = none. Its file names
  // the symbol it averages: another symbol's average is not loaded.
  double btc_ema = 0.0;
  std::filesystem::path ema_state_file;

  boost::circular_buffer<double> _ret_a_buf;  // per-tick returns of leg A
  boost::circular_buffer<double> _ret_b_buf;
  double _prev_mark_a = 0.0;
  double _prev_mark_b = 0.0;
  double _last_corr = 0.0;
  std::int64_t _corr_tick = 0;
  // The leg prices of the last usable market snapshot record the main loop
  // read (both 0.0 before the first), with the record's time: all the
  // shutdown takes from that record, while it is not stale.
  LegPrices state;
  // The own time of the last usable record with both legs' prices: the
  // data-gap close of a spread supervised without market data measures the
  // data's age from it (from the history's last sample before the first).
  double _last_data_ts = 0.0;
  std::string trade_log_file = "data/trades_pairs.csv";
  std::unique_ptr<SharedMemoryManager> shm_mgr;     // market-data reader, or none
  std::unique_ptr<SharedMemoryManager> shm_writer;  // signals writer, or none

  // Fields the main loop, the position check and the exit rules create on
  // first use, here with the values their readers give their absence.
  double cooldown_until = 0.0;
  std::string wallet_advice = "No wallet data yet...";
  int _reconcile_fail_count = 0;
  bool _marks_confirmed = false;
  double _last_signal_export = 0.0;
  // The status of the last record exported: a change is exported at the
  // end of its pass, not up to 5 s later.
  std::string _exported_status;
  double _last_heartbeat = 0.0;
  // No part of the system turns the dynamic hedge off.
  bool DYNAMIC_HEDGE = true;
  // The signal watcher, made at the end of run's start-up.
  std::unique_ptr<GracefulKiller> killer;

  // The plan the entry rules checked, handed to the resting entry that
  // follows (which plans for itself when called without one).
  std::optional<EntryPlan> _entry_plan;
  // The line of a refused entry, told once per reason or once a minute.
  ReasonNotice _entry_notice;
  // An entry refused after a read of the exchange: when it is planned (and
  // read) again.
  RetryPacing _entry_retry;
  // Entries given up after their orders went out (fees paid, nothing
  // held): the next waits 10, 20, 40 s … up to 16 minutes; the same reason
  // three times in a row stops entries until a restart.
  RetryPacing _entry_give_ups{10.0, 960.0};
  std::string _give_up_reason;
  int _give_up_repeats = 0;
  bool _entries_stopped = false;
  // The direction of the last spread a risk exit (stop loss, time limit,
  // emergency z stop) ended, 0 for none: no spread of that direction is
  // entered again until the z-score has come back inside the entry
  // threshold or _risk_exit_until has passed. What ended it, for the line
  // that says so once.
  int _risk_exit_direction = 0;
  double _risk_exit_until = 0.0;
  std::string _risk_exit_kind;
  bool _risk_exit_told = false;
  // A data-gap close and the chase's market close that the exchange
  // refused: their next attempts and failure lines.
  RetryPacing _gap_close_retry;
  RetryPacing _chase_retry;
  // The spread close's own failure lines; a pending entry that cannot be
  // settled yet.
  ReasonNotice _close_notice;
  ReasonNotice _pending_notice;
  // Prices from the exchange for a spread supervised without market data:
  // a fetch that failed is tried again on the back-off, its line told once
  // per reason or minute. Whether such supervision runs now (told once when
  // it starts and once when market data is back).
  RetryPacing _price_retry;
  bool _supervising_without_data = false;
  // Legs whose orders could not be confirmed cancelled: an order may still
  // rest there, and the next 60-s check cancels again.
  std::set<std::string> _stale_order_legs;

  // ---- Journal and state files ----
  void _init_trade_log();
  // Appends one row. Never throws: a row that cannot be written is
  // reported in one line that carries its text, and what the trader holds
  // or does next never depends on it.
  void log_trade(const std::string& action, double price_a, double price_b, double z_score, double pnl = 0.0);
  // The row of a spread's close. An entry whose fills no read confirmed (a
  // start that could not settle it yet) has no entry row, and its close
  // none either.
  void _log_close(const std::string& action, double price_a, double price_b, double z_score, double pnl);
  void _save_entry_state();
  bool _load_entry_state();
  void _clear_entry_state();
  void _load_ema_state();
  void _save_ema_state();

  // ---- History bootstrap ----
  void _bootstrap_history(int lookback_hours = 24);

  // ---- PnL and sizes ----
  LegNotionals _leg_notionals() const { return leg_notionals(NOTIONAL_PER_LEG, HEDGE_RATIO); }
  double _estimate_pnl(double mark_a, double mark_b, bool taker_exit = false) const;
  // The signed size of a position record (null or none = no record).
  // Throws std::invalid_argument for a size that does not read as a number.
  static double _parse_position_amt(const nlohmann::ordered_json* pos);
  static double _parse_position_amt(const nlohmann::ordered_json& pos) { return _parse_position_amt(&pos); }

  // ---- Order execution ----
  // The spread close (direction 0): reduce-only market orders for every leg
  // that is not flat, both legs together. True only when a read shortly
  // after (1 s) shows both legs flat; both legs' orders are then cancelled.
  // False (after a log line) when the positions could not be read, an order
  // was not placed or a leg still holds anything, so that its callers try
  // again. Any other direction: true, nothing sent.
  virtual net::awaitable<bool> _execute_spread(int direction, double mark_a, double mark_b);
  // The resting entry of a spread whose state the entry rules have just set
  // (and whose plan they left in _entry_plan): post-only limit orders at the
  // marks, 5 s of rest, a confirmed cancel, market top-up of partial fills,
  // then both legs checked and the real entry prices. Throws when it gives
  // the entry up (a limit order not placed, a cancel not confirmed, the
  // positions unreadable after the rest, a leg left unfilled), after both
  // legs' orders were cancelled and what filled was closed; the caller
  // reverts the state.
  virtual net::awaitable<void> _execute_entry_resting(int direction, double mark_a, double mark_b);
  // Sizes both legs at the entry prices, checks them against the markets'
  // minimums and reads both positions: an entry goes out only on flat legs.
  // Never throws for exchange failures: they refuse the plan.
  virtual net::awaitable<EntryPlan> _plan_entry(double mark_a, double mark_b);
  // An entry state still pending (an entry ended before its fills were
  // confirmed): legs that read flat (as its orders executed, or on a second
  // read) clear it without a journal row; fills are completed (and
  // journaled) or unwound as a live entry's would be. Legs that do not read,
  // or an order that may still rest, leave it pending for the position check
  // to settle; what a read shows them holding meanwhile is kept in
  // held_legs.seen for the risk exits.
  net::awaitable<void> _settle_pending_entry();

  // ---- Process ----
  // Start-up, the main loop until a signal, then the orderly shutdown.
  net::awaitable<void> run();
  // The orderly shutdown: offers to close an open spread, closes the
  // exchange clients.
  net::awaitable<void> _shutdown();

  // ---- The trading tick ----
  // One decision step at the legs' prices and the pass time `ts_now`.
  // Errors that no step catches reach the caller (the main loop's guard).
  net::awaitable<void> _trading_tick(double mark_a, double mark_b, double ts_now);

  // A tick of a spread held or closing while the market data lacks a leg
  // (no usable record, a stale one, or a leg without a price), at prices
  // from the exchange: no return, no ratio sample, no z-score; the position
  // check, the exits that need no history (stop loss, time limit, emergency
  // z stop) and the chase run, and once the data is older than the
  // data-gap limit the spread is closed at market.
  net::awaitable<void> _supervision_tick(double mark_a, double mark_b, double ts_now);
  // Flat while the market data lacks a leg (no usable record, a stale one,
  // or a leg without a price): the tick decides nothing, but the orphan
  // check and the sweep of stale orders run on their 60-s timer, so a leg
  // left open is not left unwatched for the outage.
  net::awaitable<void> _checks_without_data(double ts_now);
  // Fills the legs of `prices` that are not usable with the exchange's
  // price (mark, else last). The first failure's text, "" when both legs
  // have a price.
  net::awaitable<std::string> _fill_exchange_prices(LegPrices& prices);

  // ---- Status record ----
  // The record and heartbeat values for the pass's prices and time.
  TraderStatus _build_status(double mark_a, double mark_b, double now) const;
  // Builds the record, writes it through shm_writer when there is one, and
  // sets _last_signal_export.
  TraderStatus _export_status(double mark_a, double mark_b, double now);
  // The heartbeat line (stamped) from the same pass's export.
  std::string _heartbeat_line(const TraderStatus& status, double mark_a, double mark_b, double now) const;

  Clock& clock() const { return clock_; }

 protected:
  // Steps 5 to 9 of the trading tick in their order (the supervision tick's
  // too).
  net::awaitable<void> _supervise(const TickSignal& tick);
  // The data-gap close: the history flushed and an open spread closed at
  // market, journaled once a read shows it flat. False while a refused
  // close waits for its next attempt (the tick then ends).
  net::awaitable<bool> _data_gap_close(double mark_a, double mark_b, double ts_now, double gap);
  // Steps 5 to 9 of the trading tick, called in the tick's order when their
  // conditions hold (see _trading_tick). Step 5 answers true when it ended
  // the tick (a manual close).
  virtual net::awaitable<bool> _position_check(const TickSignal& tick);
  // A spread whose legs are not at one hedge: closed at market and journaled
  // as such; a close not confirmed is tried again at market on the back-off
  // (through the chase). Answers true: the tick ends.
  net::awaitable<bool> _close_broken_spread(const TickSignal& tick);
  virtual net::awaitable<void> _orphan_check(const TickSignal& tick);
  virtual net::awaitable<void> _exit_rules(const TickSignal& tick);
  virtual net::awaitable<void> _spread_chase(const TickSignal& tick);
  virtual net::awaitable<void> _entry_rules(const TickSignal& tick);

  // "[" + ts_iso time + "] ", the stamp of the trader's log lines.
  std::string _stamp() const;

  // The common end of every close: flat, entry-state file removed.
  void _return_to_flat();
  // Reduce-only market orders closing the given signed sizes (a leg of size
  // 0 gets none), issued together and awaited together. The answers, leg A
  // first, of the legs that got an order; an order that raised (after all of
  // them ended) raises here.
  struct CloseOrder {
    const std::string* symbol;
    int answer;
  };
  net::awaitable<std::vector<CloseOrder>> _send_close_orders(double size_a, double size_b, double mark_a,
                                                             double mark_b);
  // The shutdown's close without prices: each leg's position read and
  // closed at market on its own, then confirmed flat by a read; a leg's
  // failure is told when that read does not show both legs flat.
  net::awaitable<bool> _close_each_leg(double price_a, double price_b);
  // The shutdown question: its answer, or nothing after 30 s.
  net::awaitable<std::optional<std::string>> _ask_close_position();

  // An entry given up after its orders went out: both legs' orders
  // cancelled (confirmed), then whatever filled closed with the spread close.
  net::awaitable<void> _abandon_entry(double mark_a, double mark_b);
  // An entry whose orders are done (filled or cancelled): asks what its
  // orders executed and reads the legs until they show it, tops a short leg
  // up at market from what its orders executed (never from a read alone)
  // unless what is missing is dust against the leg, confirms the fills by a
  // read (on the back-off), brings a leg that holds more than the other's
  // hedge down to it, then keeps the confirmed quantities and the real
  // entry prices and saves the entry state. Throws when the legs cannot be
  // read, do not settle, or cannot be brought to one hedge; the caller
  // unwinds.
  net::awaitable<void> _complete_entry(LegQuantities aim, double mark_a, double mark_b);
  // What orders of one leg executed in all, by their client order ids (one
  // the exchange does not know never arrived: nothing). No quantity, and
  // why, when an order does not read or still rests.
  struct Executed {
    std::optional<double> qty;
    std::string error;
  };
  net::awaitable<Executed> _executed_by(BinanceAdapter& leg, std::vector<std::string> ids);
  // What the pending entry's orders (held_legs.orders_a, orders_b) executed,
  // signed like `aim`; read again on the back-off while they do not read.
  // Nothing when they never do, or no ids are known (an entry state from
  // before they were kept).
  net::awaitable<std::optional<LegQuantities>> _entry_executed(LegQuantities aim);
  // "A 0.002, B -0.106": both legs' sizes, for a line.
  std::string _legs_text(LegQuantities q) const;
  // Two legs at different shares of `aim`: the larger brought down to the
  // smaller one's share with reduce-only market orders (no minimum applies)
  // and confirmed by a read that shows what they executed (or, where that
  // is unknown, by a second read). That read, or nothing (after a line)
  // when the steps of the markets allow no hedge or the read does not show
  // one.
  // `tag` begins the lines.
  net::awaitable<std::optional<LegPositions>> _bring_to_hedge(LegQuantities aim, LegQuantities now,
                                                              const std::string& tag);
  // Cancels both legs' orders and confirms it; a leg left unconfirmed is
  // remembered in _stale_order_legs. Answers whether both were confirmed.
  net::awaitable<bool> _cancel_both_confirmed();
  // After close orders went out: true when a read shortly after shows both
  // legs flat, and both legs' orders are then cancelled (a leg left
  // unconfirmed joins _stale_order_legs), whatever `failures` (the lines of
  // orders that were not placed) says; false after those lines and one of
  // its own otherwise.
  net::awaitable<bool> _confirm_closed(std::vector<std::string> failures);
  // A failed close's lines, told once per reason or once a minute: the
  // callers try again on the back-off.
  void _tell_close_failure(const std::vector<std::string>& lines);
  // Cancels again on the legs of _stale_order_legs (the 60-s checks).
  net::awaitable<void> _sweep_stale_orders();
  // Every order resting on either leg cancelled and confirmed (the start-up,
  // and every shutdown before its clients close), with one line that begins
  // with `tag` (when nothing rested, only with `tell_none`). A leg whose
  // cancel is not confirmed joins _stale_order_legs.
  net::awaitable<void> _cancel_leftover_orders(const char* tag, bool tell_none);

 private:
  Clock& clock_;
  int input_fd_;
};

namespace trader_pairs {

// The trader process's entry: the settings file ("user_settings.yaml" when
// it exists in the working directory, else "velmora.yaml"), the trader, its
// run to the end. Runs on the calling coroutine's event loop; errors of the
// settings, the construction and run reach the caller.
net::awaitable<void> main();
// The same with the process-level choices (tests); the executor is set to
// the calling coroutine's.
net::awaitable<void> main(PairsTraderOptions options);

}  // namespace trader_pairs

}  // namespace orvane
