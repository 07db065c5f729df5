// Process control: starting and stopping the two workers, and the close of
// every open position of the account (the panic close).
#include <algorithm>
#include <cerrno>
#include <chrono>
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

    const auto [key, secret] = resolve_api_keys(services_.key_store.get(), services_.app_dir);
    // The workers inherit these; an empty value leaves its variable as it is.
    if (!key.empty()) env_set(kApiKeyName, key);
    if (!secret.empty()) env_set(kApiSecretName, secret);

    bot_processes.clear();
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
    }
    bot_processes.push_back(services_.launcher->start(WorkerRole::trader, environment, services_.app_dir, log_queue));

    bot_running = true;
    print("Bot processes started successfully!");
  } catch (...) {
    const auto error = std::current_exception();
    out().write(error_report(error, "start_bot"));
    print("START BOT ERROR: " + error_text(error));
    // A half-made start ends what it launched: a recorder left running here
    // would be tracked by nothing, and the next start would launch another.
    for (auto& worker : bot_processes)
      if (worker) end_worker(*worker);
    bot_processes.clear();
    bot_running = false;
  }
}

void PairsTraderGUI::stop_bot() {
  for (auto& worker : bot_processes)
    if (worker) end_worker(*worker);
  bot_processes.clear();
  bot_running = false;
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
    print("Failed to force close positions: " + error_text(std::current_exception()));
    return std::nullopt;
  }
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
    add_leg(live_sym_a);
    add_leg(live_sym_b);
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
  // but its own lock, and reads only the services fixed at construction.
  try {
    if (api_key.empty() || api_secret.empty()) {
      print("Missing API keys for force close!");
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
    print(cancelled_orders_line(cancelled, symbols, failures));

    for (const auto& record : records) {
      const auto order = close_order_for(record);
      if (!order) continue;
      print(force_closing_line(*order));
      client->create_order(order->symbol, "market", order->side, order->amount, std::nullopt,
                           exchange::OrderParams{.reduce_only = true});
    }
    print("All open positions force closed.");
  } catch (...) {
    print("Failed to force close positions: " + error_text(std::current_exception()));
  }
}

}  // namespace orvane::control_panel
