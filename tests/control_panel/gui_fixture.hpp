/*
 * Builds the window's services mostly from recording fakes and hands them over in make_window.
 * GuiWorld keeps shared pointers to the same fakes the services hold, so a test scripts them first
 * and reads what they recorded afterwards. Several service callbacks capture the GuiWorld itself:
 * a flag changed later counts from the next call, and the world has to outlive the window. The web
 * getter and the exchange client are the real classes, with URLs here pointed at a dead loopback
 * port.
 */
#pragma once
// A window on fake services, for headless tests: scripted dialogs, a
// launcher that starts nothing, a status source fed by the test, an
// in-memory key store, a temporary app folder, no background threads and no
// self-re-arming timers (the test runs passes itself).

#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control_panel/gui_main.hpp"
#include "platform/key_store.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::test {

struct DialogCall {
  std::string kind;  // "yes_no_cancel", "yes_no", "info", "warning", "error"
  std::string title;
  std::string text;
};

class FakeDialogs final : public control_panel::Dialogs {
 public:
  // Every dialog in the order shown, messages as well as questions, so a test can check the
  // sequence across kinds.
  std::vector<DialogCall> calls;
  // Answers to the questions, in order; when none is left: cancel / no.
  std::deque<Answer> answers;

  Answer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
    calls.push_back({"yes_no_cancel", title, text});
    return next(Answer::cancel);
  }
  // Draws on the same queue as the three-way question, so answers must be scripted in the order
  // the questions come. Anything but yes, a scripted cancel included, counts as no.
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    calls.push_back({"yes_no", title, text});
    return next(Answer::no) == Answer::yes;
  }
  void info(const std::string& title, const std::string& text) override { calls.push_back({"info", title, text}); }
  void warning(const std::string& title, const std::string& text) override {
    calls.push_back({"warning", title, text});
  }
  void error(const std::string& title, const std::string& text) override { calls.push_back({"error", title, text}); }

 private:
  // Takes the oldest scripted answer and removes it, so each one serves a single question.
  Answer next(Answer fallback) {
    if (answers.empty()) return fallback;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// A worker without a process: the test reads or sets `running` directly, and either kind of stop
// clears it at once while its counter records which was used.
class FakeWorker final : public control_panel::WorkerHandle {
 public:
  explicit FakeWorker(control_panel::WorkerRole role) : role(role) {}
  control_panel::WorkerRole role;
  bool running = true;
  int terminations = 0;
  int kills = 0;
  bool alive() override { return running; }
  void terminate() override {
    ++terminations;
    running = false;
  }
  void kill() override {
    ++kills;
    running = false;
  }
  // Never blocks, whatever the limit: it reports the state as it stands, so a wait after
  // terminate() succeeds immediately and one on a running worker fails immediately.
  bool wait_for(std::chrono::milliseconds) override { return !running; }
};

class FakeLauncher final : public control_panel::WorkerLauncher {
 public:
  struct Start {
    control_panel::WorkerRole role;
    std::vector<std::string> environment;
    std::filesystem::path working_directory;
    std::shared_ptr<control_panel::LogQueue> log_queue;
    // Not owned: it points into the handle that start() returned and dangles once the holder of
    // that handle destroys it.
    FakeWorker* worker;
  };
  std::vector<Start> starts;
  // A start of this role throws.
  std::optional<control_panel::WorkerRole> fail_role;

  std::unique_ptr<control_panel::WorkerHandle> start(control_panel::WorkerRole role,
                                                     const std::vector<std::string>& environment,
                                                     const std::filesystem::path& working_directory,
                                                     std::shared_ptr<control_panel::LogQueue> log_queue) override {
    // Thrown before anything is recorded, so `starts` lists only the starts that succeeded.
    if (fail_role && *fail_role == role) throw std::runtime_error("spawn failed");
    auto w = std::make_unique<FakeWorker>(role);
    // The plain pointer is taken while `w` still owns the worker; returning `w` then passes the
    // ownership to the caller.
    starts.push_back({role, environment, working_directory, std::move(log_queue), w.get()});
    return w;
  }
};

class FakeStatusSource final : public control_panel::StatusSource {
 public:
  // Shares the record with the test instead of copying it, so each read() sees what the test
  // stored last. The outer pointer must not be null; an empty optional inside it means there is no
  // record.
  explicit FakeStatusSource(std::shared_ptr<std::optional<nlohmann::ordered_json>> record) : record_(std::move(record)) {}
  std::optional<nlohmann::ordered_json> read() override { return *record_; }

 private:
  std::shared_ptr<std::optional<nlohmann::ordered_json>> record_;
};

class FakeBeeper final : public control_panel::Beeper {
 public:
  int alerts = 0;
  void play_trade_alert() override { ++alerts; }
};

class FakeDesktop final : public control_panel::Desktop {
 public:
  std::vector<std::filesystem::path> opened;
  // Empty unless a test sets it, which stands for a machine where no desktop folder is found.
  std::optional<std::filesystem::path> desktop;
  std::vector<bool> autostart_calls;
  // The callback is dropped without being called, so opening a folder never reports anything back.
  void open_folder(const std::filesystem::path& folder, std::function<void(const std::string&)>) override {
    opened.push_back(folder);
  }
  std::optional<std::filesystem::path> desktop_folder() override { return desktop; }
  // Keeps only the on/off choice; both paths are ignored.
  void set_autostart(bool on, const std::filesystem::path&, const std::filesystem::path&) override {
    autostart_calls.push_back(on);
  }
};

// Fakes plus the services made from them; change what a test needs, then
// make the window.
struct GuiWorld {
  TempDir app{true};  // also the working directory, as in the program
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<platform::InMemoryKeyStore> key_store = std::make_shared<platform::InMemoryKeyStore>();
  std::shared_ptr<FakeBeeper> beeper = std::make_shared<FakeBeeper>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<std::optional<nlohmann::ordered_json>> status_record =
      std::make_shared<std::optional<nlohmann::ordered_json>>();
  bool recorder_running = false;
  // A trader runs on this machine, started elsewhere.
  bool trader_running = false;
  // The statuses passed to exit_process, oldest first. The fake returns to its caller, so the code
  // after an exit request still runs in a test.
  std::vector<int> exit_statuses;
  control_panel::Services services;

  // The lambdas below hold `this`, so a GuiWorld has to stay at its address: in a copy they would
  // still refer to the original.
  GuiWorld() {
    // The folder as the install leaves it: the recorder's settings beside
    // the executable.
    write_text(app / "velmora.yaml", "symbols:\n- BTC/USDT:USDT\n- ETH/USDT:USDT\n");
    services.app_dir = app.path();
    services.endpoints = exchange::Endpoints::defaults();
    // Nothing answers on port 9 of loopback: a lookup fails at once.
    services.endpoints.fapi_url = "http://127.0.0.1:9";
    services.endpoints.news_url = "http://127.0.0.1:9/rss";
    services.endpoints.ip_url = "http://127.0.0.1:9/";
    services.dialogs = dialogs;
    services.launcher = launcher;
    services.key_store = key_store;
    services.recorder_detected = [this] { return recorder_running; };
    services.trader_detected = [this] { return trader_running; };
    // Captures the shared pointer by value, so a source stays valid on its own, and each newly
    // opened one reads the same record.
    services.open_status_source = [rec = status_record]() -> std::unique_ptr<control_panel::StatusSource> {
      return std::make_unique<FakeStatusSource>(rec);
    };
    services.make_web_getter = [] { return std::make_unique<exchange::WebGetter>(); };
    // Reads the endpoints from this world when a client is made, not when the lambda is, so a URL
    // the test changes before then takes effect.
    services.make_exchange_client = [this](const std::string& key, const std::string& secret) {
      return std::make_unique<exchange::BlockingClient>(
          exchange::ClientOptions::from_endpoints(services.endpoints, key, secret));
    };
    services.beeper = beeper;
    services.desktop = desktop;
    // Returns at once without sleeping: true as if the full time had passed, false when a stop was
    // already requested.
    services.sleep_for = [](std::chrono::milliseconds, std::stop_token stop) { return !stop.stop_requested(); };
    services.executable = app.path() / "orvane";
    services.exit_process = [this](int status) { exit_statuses.push_back(status); };
    services.start_background_threads = false;
    services.arm_timers = false;
  }

  std::unique_ptr<control_panel::PairsTraderGUI> make_window() {
    return std::make_unique<control_panel::PairsTraderGUI>(services);
  }
};

// Searches all descendants of `root`, but not `root` itself, for an object of type W with this
// object name. The result is null when none matches, and the object stays owned by its parent.
template <class W>
W* find(QObject& root, const char* name) {
  return root.findChild<W*>(QString::fromLatin1(name));
}

}  // namespace orvane::test
