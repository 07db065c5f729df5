#pragma once
// What the window reaches outside itself, behind small interfaces: the
// program wires the real services (app/control_panel.cpp), tests inject
// fakes and drive the window headless.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/blocking_client.hpp"
#include "exchange/endpoints.hpp"
#include "exchange/web_get.hpp"
#include "platform/clock.hpp"
#include "platform/key_store.hpp"

namespace orvane::control_panel {

class LogQueue;

// Standard message boxes, modal on the window.
class Dialogs {
 public:
  enum class Answer { yes, no, cancel };
  virtual ~Dialogs() = default;
  // Yes, no and cancel; closing the box answers cancel.
  virtual Answer ask_yes_no_cancel(const std::string& title, const std::string& text) = 0;
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
  virtual void warning(const std::string& title, const std::string& text) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
};

// How a worker process ended: its exit status, or the signal that ended it;
// neither when that is not known.
struct WorkerEnd {
  std::optional<int> exit_status;
  std::optional<int> signal;
};

// One worker process this window started.
class WorkerHandle {
 public:
  virtual ~WorkerHandle() = default;
  // False once the worker has ended; the ended process is reaped here.
  virtual bool alive() = 0;
  // Ends the worker at once and without notice (no orderly shutdown runs).
  virtual void terminate() = 0;
  virtual void kill() = 0;
  // True once the worker has ended.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  // After alive() has seen the end: how the worker ended.
  virtual WorkerEnd how_ended() { return {}; }
  // Every item the worker sent to the log_queue is there (its log channel
  // has closed); true for a worker without one.
  virtual bool output_done() { return true; }
};

enum class WorkerRole { recorder, trader };

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // Starts `orvane --worker=<role>` in `working_directory` with exactly
  // `environment`; a trader's output items arrive in `log_queue`. Throws
  // when the process cannot be started.
  virtual std::unique_ptr<WorkerHandle> start(WorkerRole role, const std::vector<std::string>& environment,
                                              const std::filesystem::path& working_directory,
                                              std::shared_ptr<LogQueue> log_queue) = 0;
};

// The trader status record as the status-record reader sees it.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // The latest record, or nothing (no block, empty, undecodable). Never
  // reads past the block.
  virtual std::optional<nlohmann::ordered_json> read() = 0;
};

// The trade alert: returns at once, the tones play elsewhere; without an
// audio device it says so once and plays nothing.
class Beeper {
 public:
  virtual ~Beeper() = default;
  virtual void play_trade_alert() = 0;
};

// The desktop around the window.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens a folder in the desktop's file manager without waiting for it.
  // When the desktop's launcher cannot be started, or ends with an error (at
  // once or later), `on_failure` runs on the UI thread with the reason.
  virtual void open_folder(const std::filesystem::path& folder,
                           std::function<void(const std::string& reason)> on_failure) = 0;
  // The user's desktop folder (XDG user dirs), when there is one.
  virtual std::optional<std::filesystem::path> desktop_folder() = 0;
  // "Start with login": makes or removes the entry that starts `executable`
  // in `working_directory` at the user's next log-in. Throws on failure.
  virtual void set_autostart(bool on, const std::filesystem::path& executable,
                             const std::filesystem::path& working_directory) = 0;
};

struct Services {
  std::filesystem::path app_dir;
  exchange::Endpoints endpoints;
  Clock* clock = &system_clock();
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<WorkerLauncher> launcher;
  std::shared_ptr<platform::KeyStore> key_store;
  // Whether a recorder holds the market-data block (a stale name is none).
  // Throws when the block cannot be judged (another user's, any other
  // failure): the start then ends before any worker is started.
  std::function<bool()> recorder_detected;
  // Whether a trader runs on this machine, whoever started it (the
  // one-trader hold; a stale one is none). Throws when the hold cannot be
  // judged (another user's, any other failure).
  std::function<bool()> trader_detected;
  std::function<std::unique_ptr<StatusSource>()> open_status_source;
  // Makes one plain-GET client for one thread's use.
  std::function<std::unique_ptr<exchange::WebGetter>()> make_web_getter;
  // Makes one exchange client for one operation.
  std::function<std::unique_ptr<exchange::BlockingClient>(const std::string& key, const std::string& secret)>
      make_exchange_client;
  std::shared_ptr<Beeper> beeper;
  std::shared_ptr<Desktop> desktop;
  // How the background loops wait between passes; returns early, with
  // false, when the window is going away.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep_for;
  // The executable the autostart entry starts.
  std::filesystem::path executable;
  // Ends the process (on_closing); tests record the status instead.
  std::function<void(int)> exit_process;
  // Off in tests that drive the loops pass by pass.
  bool start_background_threads = true;
  // Off in tests: the UI refresh and chart redraw do not re-arm themselves.
  bool arm_timers = true;
};

}  // namespace orvane::control_panel
