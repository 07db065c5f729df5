// Process control: starting and stopping the two workers, and the close of
// every open position of the account (the panic close).
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "control_panel/api_keys.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/process_rules.hpp"
#include "infrastructure/error_report.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"

namespace orvane::control_panel {
namespace {

constexpr auto kStopWait = std::chrono::milliseconds(1000);
// The recorder's settings file, in the app folder; the install ships one.
constexpr char kRecorderSettingsFile[] = "velmora.yaml";

constexpr char kActiveTradeTitle[] = "Active Trade Warning";
constexpr char kActiveTradeText[] =
    "A trade is currently open!\n\nYES: Force Close Positions immediately and stop the bot.\n"
    "NO: Cancel stop request and let the bot finish its work.";
constexpr char kPanicTitle[] = "PANIC CLOSE";
constexpr char kPanicText[] = "Are you sure you want to market close all open positions immediately?";
constexpr char kPanicFailedTitle[] = "PANIC CLOSE FAILED";
constexpr char kAllClosed[] = "All open positions force closed.";
constexpr char kNothingToClose[] = "No open positions to close.";
constexpr char kMissingKeys[] = "Missing API keys for force close!";
constexpr char kCloseFailed[] = "Failed to force close positions: ";

constexpr char kTraderRunningTitle[] = "Trader Already Running";
constexpr char kTraderRunningText[] =
    "A trader is already running on this machine, started by another Orvane window or from a terminal. "
    "Only one trader may trade the account, so nothing was started.\n\n"
    "Stop that trader first, then press START BOT again.";
constexpr char kTraderRunningLine[] =
    "START BOT refused: a trader is already running on this machine; nothing was started.";
constexpr char kKeysMissingTitle[] = "API Keys Missing";

// How long the report of an ended trader waits at most for the trader's
// last output to arrive, so that its last words come first.
constexpr auto kOutputWait = std::chrono::seconds(2);

// Ends one worker at once and without notice; whatever goes wrong with this
// one (never started, already gone) must not keep the others running.
void end_worker(WorkerHandle& worker) {
  try {
    worker.terminate();
    worker.wait_for(kStopWait);
    if (worker.alive()) {
      worker.kill();
      worker.wait_for(kStopWait);
    }
  } catch (...) {
  }
}

const char* role_name(WorkerRole role) { return role == WorkerRole::trader ? "Trader" : "Recorder"; }

// "The API key is empty.", "The API secret is empty." or both; nothing when
// both are set.
std::optional<std::string> missing_keys_text(const ApiKeys& keys) {
  if (!keys.key.empty() && !keys.secret.empty()) return std::nullopt;
  if (keys.key.empty() && keys.secret.empty()) return "The API key and the API secret are empty.";
  return keys.key.empty() ? "The API key is empty." : "The API secret is empty.";
}

}  // namespace

ToggleAction PairsTraderGUI::toggle_action_now_() {
  std::string status;
  {
    std::lock_guard lock(live_lock);
    status = live_status_shm;
  }
  return toggle_action(bot_running, status);
}

void PairsTraderGUI::toggle_bot() {
  if (saving_) {
    toggle_after_save_ = true;
    return;
  }
  switch (toggle_action_now_()) {
    case ToggleAction::start:
      start_bot();
      return;
    case ToggleAction::stop:
      stop_bot();
      return;
    case ToggleAction::ask_active_trade:
      if (!active_trade_stop_confirmed_()) return;
      // The close runs on while the workers end.
      start_force_close();
      stop_bot();
      return;
  }
}

bool PairsTraderGUI::active_trade_stop_confirmed_() {
  return services_.dialogs->ask_yes_no_cancel(kActiveTradeTitle, kActiveTradeText) == Dialogs::Answer::yes;
}

void PairsTraderGUI::start_bot() {
  try {
    if (is_unstable) print("Warning: API latency is high or unstable, but attempting to start anyway...");

    // One trader per machine: a second one would enter on the same signals
    // as the first, on the same account. This window runs none of its own
    // here (the button stops while one of its workers runs).
    if (services_.trader_detected && services_.trader_detected()) {
      refuse_start_(kTraderRunningTitle, kTraderRunningText, kTraderRunningLine);
      return;
    }

    const ApiKeys keys = resolve_api_keys(services_.key_store.get(), services_.app_dir);
    // A trader without both cannot sign a single call, and would still
    // show as scanning the market.
    if (const auto missing = missing_keys_text(keys)) {
      refuse_start_(kKeysMissingTitle,
                    *missing + " Enter both on the API Keys page and press \"Save Keys\", then press START BOT "
                               "again. Nothing was started.",
                    "START BOT refused: " + *missing + " Enter both on the API Keys page.");
      return;
    }
    // The workers inherit these.
    env_set(kApiKeyName, keys.key);
    env_set(kApiSecretName, keys.secret);

    bot_processes.clear();
    watched_.clear();
    worker_end_notes_.clear();
    worker_ended_ = false;
    if (!log_queue) log_queue = std::make_shared<LogQueue>();

    const bool outside_recorder = services_.recorder_detected();
    print(outside_recorder ? "CLI Redede detected! GUI will not launch internal Redede."
                           : "No CLI Redede detected. GUI launching internal Redede.");

    const auto environment = environment_block();
    if (!outside_recorder) {
      // Without its settings file the recorder ends at once, and nothing
      // would tell the window: the start fails here instead, as the recorder
      // would, before any worker runs.
      std::error_code ec;
      if (!std::filesystem::exists(services_.app_dir / kRecorderSettingsFile, ec))
        throw std::runtime_error(os_error_text(ec ? ec.value() : ENOENT, kRecorderSettingsFile));
      bot_processes.push_back(
          services_.launcher->start(WorkerRole::recorder, environment, services_.app_dir, nullptr));
      watched_.push_back({WorkerRole::recorder, bot_processes.back().get(), std::nullopt, false});
    }
    bot_processes.push_back(services_.launcher->start(WorkerRole::trader, environment, services_.app_dir, log_queue));
    watched_.push_back({WorkerRole::trader, bot_processes.back().get(), std::nullopt, false});

    bot_running = true;
    print("Bot processes started successfully!");
  } catch (...) {
    const auto error = std::current_exception();
    out().write(error_report(error, "start_bot"));
    print("START BOT ERROR: " + error_text(error));
    // A half-made start ends what it launched: a recorder left running here
    // would be tracked by nothing, and the next start would launch another.
    watched_.clear();
    for (auto& worker : bot_processes)
      if (worker) end_worker(*worker);
    bot_processes.clear();
    bot_running = false;
  }
}

void PairsTraderGUI::refuse_start_(const std::string& title, const std::string& text, const std::string& line) {
  print(line);
  append_to_log_view_(QString::fromStdString(line + "\n"));
  services_.dialogs->warning(title, text);
}

void PairsTraderGUI::stop_bot() {
  // Ended at the user's request: no worker of these is reported as ended by
  // itself.
  watched_.clear();
  for (auto& worker : bot_processes)
    if (worker) end_worker(*worker);
  bot_processes.clear();
  bot_running = false;
}

std::vector<std::string> PairsTraderGUI::watch_workers_() {
  const auto now = services_.clock->steady();
  for (auto& w : watched_) {
    if (w.end_seen) continue;
    bool alive = true;
    try {
      alive = w.handle->alive();  // reaps an ended worker
    } catch (...) {
      alive = false;
    }
    if (!alive) w.end_seen = now;
  }
  const auto running = [](const WatchedWorker& w) { return !w.end_seen; };
  const WatchedWorker* still_running = nullptr;
  for (const auto& w : watched_)
    if (running(w)) still_running = &w;

  std::vector<std::string> lines;
  for (auto& w : watched_) {
    if (running(w) || w.reported) continue;
    // Its last words (a critical error above all) come before the news of
    // its end.
    if (!w.handle->output_done() && now - *w.end_seen < kOutputWait) continue;
    w.reported = true;
    // From here the trader's record, or the prices behind it, are frozen.
    worker_ended_ = true;
    const WorkerEnd end = w.handle->how_ended();
    std::string how = "exit status unknown";
    std::string brief = "exit ?";
    if (end.signal) {
      const char* abbrev = ::sigabbrev_np(*end.signal);
      const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(*end.signal);
      how = "killed by signal " + std::to_string(*end.signal) + (abbrev ? " (" + name + ")" : "");
      brief = name;
    } else if (end.exit_status) {
      how = "exit status " + std::to_string(*end.exit_status);
      brief = "exit " + std::to_string(*end.exit_status);
    }
    worker_end_notes_.push_back({w.role, std::string(role_name(w.role)) + " Ended (" + brief + ")"});
    std::string line = std::string(role_name(w.role)) + " process ended: " + how;
    if (!still_running)
      line += "; nothing started by this window is running now.";
    else if (still_running->role == WorkerRole::recorder)
      line += "; the recorder keeps running until you press STOP BOT.";
    else
      line += "; the trader keeps running without fresh prices until you press STOP BOT.";
    print(line);
    lines.push_back(std::move(line));
  }
  if (!still_running && std::all_of(watched_.begin(), watched_.end(), [](const auto& w) { return w.reported; }) &&
      !watched_.empty()) {
    // Nothing runs: the window is stopped, as after STOP BOT.
    watched_.clear();
    bot_processes.clear();
    bot_running = false;
  }
  return lines;
}

void PairsTraderGUI::panic_action() {
  if (services_.dialogs->ask_yes_no(kPanicTitle, kPanicText)) start_force_close();
}

std::optional<ApiKeys> PairsTraderGUI::force_close_keys_() {
  // The environment is written only here, on the UI thread; the close gets
  // the pair as values.
  try {
    return keys_from_environment(services_.app_dir);
  } catch (...) {
    const std::string line = kCloseFailed + error_text(std::current_exception());
    print(line);
    hand_over_force_close_({true, kPanicFailedTitle, line, {line}});
    return std::nullopt;
  }
}

void PairsTraderGUI::hand_over_force_close_(ForceCloseReport report) {
  std::lock_guard lock(live_lock);
  force_close_reports.push_back(std::move(report));
}

std::vector<std::string> PairsTraderGUI::force_close_legs_() {
  // The trader's legs, taken here like the keys: the pair the settings
  // hold and the pair its last status record named. An order resting there
  // (an entry's limit, the chase's reduce-only limits) would trade after the
  // close, with no trader left to watch it.
  std::vector<std::string> legs;
  const auto add_leg = [&legs](const std::string& symbol) {
    if (!symbol.empty() && std::find(legs.begin(), legs.end(), symbol) == legs.end()) legs.push_back(symbol);
  };
  add_leg(loaded_sym_a.value_or(""));
  add_leg(loaded_sym_b.value_or(""));
  {
    std::lock_guard lock(live_lock);
    add_leg(live_leg_a);
    add_leg(live_leg_b);
  }
  return legs;
}

void PairsTraderGUI::start_force_close() {
  auto keys = force_close_keys_();
  if (!keys) return;
  start_thread([this, keys = std::move(*keys), legs = force_close_legs_()](std::stop_token) {
    force_close_all(keys.key, keys.secret, legs);
  });
}

void PairsTraderGUI::force_close_all(const std::string& api_key, const std::string& api_secret,
                                     const std::vector<std::string>& legs) {
  // Runs on its own thread: it touches no widget and no field of the window
  // but its own lock and its hand-over, and reads only the services fixed at
  // construction. Every line it prints also reaches the log view, and its
  // outcome a message box.
  ForceCloseReport report{false, kPanicTitle, "", {}};
  const auto say = [&report](const std::string& line) {
    print(line);
    report.lines.push_back(line);
  };
  try {
    if (api_key.empty() || api_secret.empty()) {
      say(kMissingKeys);
      report.failed = true;
      report.title = kPanicFailedTitle;
      report.text = std::string(kMissingKeys) + "\n\nEnter the API key and secret on the API Keys page.";
      hand_over_force_close_(std::move(report));
      return;
    }
    // One close at a time. A second confirmed close waits here and then reads
    // the positions afresh, so it never sends a second order for a position
    // the first has closed; the orders are reduce-only besides, so even a
    // stale read can only shrink a position, never reverse it.
    std::lock_guard one_at_a_time(force_close_lock_);
    auto client = services_.make_exchange_client(api_key, api_secret);

    // First the orders resting on the legs and on every symbol closed: one
    // that fills after its position is closed would open it again, unwatched.
    // The legs' go before the positions are read, so that an order of the
    // trader's filling meanwhile is in the read. A symbol whose orders
    // cannot be cancelled is named, and the positions are closed all the
    // same.
    std::vector<std::string> symbols;
    std::size_t cancelled = 0;
    std::string failures;
    const auto cancel_orders = [&](const std::string& symbol) {
      if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) return;
      symbols.push_back(symbol);
      try {
        const std::size_t resting = client->fetch_open_orders(symbol).size();
        if (resting == 0) return;
        client->cancel_all_orders(symbol);
        cancelled += resting;
      } catch (...) {
        failures += "; not cancelled on " + symbol + ": " + error_text(std::current_exception());
      }
    };
    for (const std::string& leg : legs) cancel_orders(leg);
    const std::vector<exchange::Json> records = client->fetch_positions();
    for (const auto& record : records)
      if (const auto order = close_order_for(record)) cancel_orders(order->symbol);
    const std::string cancel_line = cancelled_orders_line(cancelled, symbols, failures);
    say(cancel_line);

    std::size_t closed = 0;
    for (const auto& record : records) {
      const auto order = close_order_for(record);
      if (!order) continue;
      say(force_closing_line(*order));
      client->create_order(order->symbol, "market", order->side, order->amount, std::nullopt,
                           exchange::OrderParams{.reduce_only = true});
      ++closed;
    }
    // "Closed" would claim an order where none was sent.
    const char* outcome = closed > 0 ? kAllClosed : kNothingToClose;
    say(outcome);
    report.text = outcome;
    // Orders that could not be cancelled may still trade: the box names them.
    if (!failures.empty()) report.text += "\n\n" + cancel_line;
  } catch (...) {
    const std::string line = kCloseFailed + error_text(std::current_exception());
    say(line);
    report.failed = true;
    report.title = kPanicFailedTitle;
    report.text = line + "\n\nCheck the open positions on the exchange.";
  }
  hand_over_force_close_(std::move(report));
}

}  // namespace orvane::control_panel
