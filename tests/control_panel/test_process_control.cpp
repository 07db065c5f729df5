// Starting and stopping the workers from the window, and the close of every
// open position, on fake services and against the fake exchange.

#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_panel/real_services.hpp"
#include "exchange/blocking_client.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "platform/shared_memory.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/platform/child_process.hpp"

namespace orvane::test {
namespace {

using control_panel::PairsTraderGUI;
using control_panel::WorkerRole;
using Answer = control_panel::Dialogs::Answer;
using Events = std::vector<std::string>;

const std::string kKeyVar = "BINANCE_API_KEY";
const std::string kSecretVar = "BINANCE_API_SECRET";
const std::string kNoRecorder = "No CLI Redede detected. GUI launching internal Redede.";
const std::string kOutsideRecorder = "CLI Redede detected! GUI will not launch internal Redede.";
const std::string kStarted = "Bot processes started successfully!";
const std::string kLatency = "Warning: API latency is high or unstable, but attempting to start anyway...";
const std::string kAllClosed = "All open positions force closed.";
const std::string kNothingToClose = "No open positions to close.";
const std::string kMissingKeys = "Missing API keys for force close!";
const std::string kActiveTradeText =
    "A trade is currently open!\n\nYES: Force Close Positions immediately and stop the bot.\n"
    "NO: Cancel stop request and let the bot finish its work.";
const std::string kPanicText = "Are you sure you want to market close all open positions immediately?";

// The window reads and writes the two key variables of this process: each
// test starts and ends with neither set.
struct ClearKeys {
  ClearKeys() { clear(); }
  ~ClearKeys() { clear(); }
  static void clear() {
    env_unset(kKeyVar);
    env_unset(kSecretVar);
  }
};

// A worker whose fate is written to a log that outlives its handle.
class LoggedWorker final : public control_panel::WorkerHandle {
 public:
  enum class Kind { ends_on_terminate, ignores_terminate, already_gone };
  LoggedWorker(std::string name, std::shared_ptr<Events> log, Kind kind = Kind::ends_on_terminate)
      : name_(std::move(name)), log_(std::move(log)), kind_(kind) {}
  bool alive() override { return running_; }
  void terminate() override {
    log_->push_back(name_ + " terminate");
    if (kind_ == Kind::already_gone) throw std::runtime_error("no such process");
    if (kind_ == Kind::ends_on_terminate) running_ = false;
  }
  void kill() override {
    log_->push_back(name_ + " kill");
    running_ = false;
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    log_->push_back(name_ + " wait " + std::to_string(limit.count()));
    return !running_;
  }

 private:
  std::string name_;
  std::shared_ptr<Events> log_;
  Kind kind_;
  bool running_ = true;
};

// Starts LoggedWorkers named by role and start count ("recorder1", "trader2").
class LoggingLauncher final : public control_panel::WorkerLauncher {
 public:
  struct Start {
    WorkerRole role;
    std::string name;
    std::vector<std::string> environment;
    std::filesystem::path working_directory;
    std::shared_ptr<control_panel::LogQueue> log_queue;
  };
  std::vector<Start> starts;
  std::shared_ptr<Events> log = std::make_shared<Events>();
  std::optional<WorkerRole> fail_role;

  std::unique_ptr<control_panel::WorkerHandle> start(WorkerRole role, const std::vector<std::string>& environment,
                                                     const std::filesystem::path& working_directory,
                                                     std::shared_ptr<control_panel::LogQueue> log_queue) override {
    if (fail_role == role) throw std::runtime_error("spawn failed");
    const std::string kind = role == WorkerRole::recorder ? "recorder" : "trader";
    const auto n = std::count_if(starts.begin(), starts.end(), [&](const Start& s) { return s.role == role; });
    const std::string name = kind + std::to_string(n + 1);
    starts.push_back({role, name, environment, working_directory, std::move(log_queue)});
    return std::make_unique<LoggedWorker>(name, log);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : starts) out.push_back(s.name);
    return out;
  }
};

// One window on fake services with the logging launcher; the lines it
// printed are those after open().
struct Panel {
  GuiWorld world;
  std::shared_ptr<LoggingLauncher> launcher = std::make_shared<LoggingLauncher>();
  std::unique_ptr<PairsTraderGUI> w;
  const CaptureSink* out = nullptr;
  std::size_t mark = 0;

  Panel() { world.services.launcher = launcher; }
  ~Panel() { w.reset(); }

  PairsTraderGUI& open(const CaptureSink& sink) {
    out = &sink;
    w = world.make_window();
    mark = sink.lines().size();
    return *w;
  }
  std::vector<std::string> printed() const {
    const auto all = out->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }
  // A key pair in the key store: a start needs both.
  void store_keys() {
    world.key_store->write(kKeyVar, "panel-key");
    world.key_store->write(kSecretVar, "panel-secret");
  }
  void set_status(const std::string& status) {
    std::lock_guard lock(w->live_lock);
    w->live_status_shm = status;
  }
  // Destroys the window; a close it started has finished by then.
  void close_window() { w.reset(); }
};

Events ended(const std::vector<std::string>& names) {
  Events e;
  for (const auto& n : names) {
    e.push_back(n + " terminate");
    e.push_back(n + " wait 1000");
  }
  return e;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& environment, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : environment)
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

TEST(ProcessControl, StartLaunchesTheWorkersTheProbeCallsForStopEndsThemAndTheQueueStays) {
  struct Case {
    const char* name;
    bool recorder_running;
    bool unstable;
    std::vector<std::string> workers;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no recorder running", false, false, {"recorder1", "trader1"}, {kNoRecorder, kStarted}},
      {"recorder running outside", true, false, {"trader1"}, {kOutsideRecorder, kStarted}},
      {"high latency starts anyway", false, true, {"recorder1", "trader1"}, {kLatency, kNoRecorder, kStarted}},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    Panel p;
    p.store_keys();
    p.world.recorder_running = c.recorder_running;
    auto& w = p.open(out);
    w.is_unstable = c.unstable;

    w.toggle_bot();
    EXPECT_TRUE(w.bot_running) << c.name;
    EXPECT_EQ(w.bot_processes.size(), c.workers.size()) << c.name;
    EXPECT_EQ(p.launcher->names(), c.workers) << c.name;
    EXPECT_EQ(p.printed(), c.lines) << c.name;
    EXPECT_TRUE(p.world.dialogs->calls.empty()) << c.name;
    const auto queue = w.log_queue;
    ASSERT_TRUE(queue) << c.name;
    for (const auto& s : p.launcher->starts) {
      EXPECT_EQ(s.working_directory, p.world.app.path()) << c.name;
      // Only the trader gets the queue.
      EXPECT_EQ(s.log_queue, s.role == WorkerRole::trader ? queue : nullptr) << c.name << " " << s.name;
    }

    w.toggle_bot();
    EXPECT_FALSE(w.bot_running) << c.name;
    EXPECT_TRUE(w.bot_processes.empty()) << c.name;
    EXPECT_EQ(*p.launcher->log, ended(c.workers)) << c.name;

    // A second start launches new workers and hands them the same queue.
    p.world.recorder_running = false;
    w.toggle_bot();
    EXPECT_TRUE(w.bot_running) << c.name;
    EXPECT_EQ(w.log_queue, queue) << c.name;
    const auto& again = p.launcher->starts;
    ASSERT_GE(again.size(), 2u) << c.name;
    EXPECT_EQ(again.back().name, "trader2") << c.name;
    EXPECT_EQ(again.back().log_queue, queue) << c.name;
  }
}

TEST(ProcessControl, StopEndsEveryWorkerInOrderKillsAStubbornOneAndIgnoresOneAlreadyGone) {
  CaptureSink out;
  Panel p;
  auto& w = p.open(out);
  auto log = std::make_shared<Events>();
  using Kind = LoggedWorker::Kind;
  w.bot_processes.push_back(std::make_unique<LoggedWorker>("stubborn", log, Kind::ignores_terminate));
  w.bot_processes.push_back(std::make_unique<LoggedWorker>("gone", log, Kind::already_gone));
  w.bot_processes.push_back(std::make_unique<LoggedWorker>("quick", log));
  w.bot_running = true;

  w.stop_bot();
  const Events expected = {"stubborn terminate", "stubborn wait 1000", "stubborn kill", "stubborn wait 1000",
                           "gone terminate",     "quick terminate",    "quick wait 1000"};
  EXPECT_EQ(*log, expected);
  EXPECT_TRUE(w.bot_processes.empty());
  EXPECT_FALSE(w.bot_running);
  EXPECT_TRUE(p.printed().empty());
}

TEST(ProcessControl, FailedStartEndsWhatItLaunchedAndPrintsTheTraceThenTheError) {
  struct Case {
    const char* name;
    bool trader_fails;
    bool probe_fails;
    bool no_recorder_settings;
    std::vector<std::string> started;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"trader cannot be started",
       true,
       false,
       false,
       {"recorder1"},
       {kNoRecorder, "Traceback (most recent call last):", "  in start_bot", "std::runtime_error: spawn failed",
        "START BOT ERROR: spawn failed"}},
      {"recorder probe fails",
       false,
       true,
       false,
       {},
       {"Traceback (most recent call last):", "  in start_bot", "std::runtime_error: probe failed",
        "START BOT ERROR: probe failed"}},
      // The recorder would end at once and the button say RUNNING.
      {"recorder settings file missing",
       false,
       false,
       true,
       {},
       {kNoRecorder, "Traceback (most recent call last):", "  in start_bot",
        "std::runtime_error: [Errno 2] No such file or directory: 'velmora.yaml'",
        "START BOT ERROR: [Errno 2] No such file or directory: 'velmora.yaml'"}},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    Panel p;
    p.store_keys();
    if (c.trader_fails) p.launcher->fail_role = WorkerRole::trader;
    if (c.probe_fails) p.world.services.recorder_detected = []() -> bool { throw std::runtime_error("probe failed"); };
    if (c.no_recorder_settings) std::filesystem::remove(p.world.app / "velmora.yaml");
    auto& w = p.open(out);

    w.toggle_bot();
    EXPECT_FALSE(w.bot_running) << c.name;
    EXPECT_TRUE(w.bot_processes.empty()) << c.name;
    EXPECT_EQ(p.launcher->names(), c.started) << c.name;
    // Nothing launched keeps running untracked.
    EXPECT_EQ(*p.launcher->log, ended(c.started)) << c.name;
    EXPECT_EQ(p.printed(), c.lines) << c.name;
    EXPECT_TRUE(p.world.dialogs->calls.empty()) << c.name;
  }
}

// The program's own probe of the market-data block: a block that another
// user holds under the name cannot be judged. Counted as "no recorder" it
// would launch a recorder that cannot make its block; the start ends in its
// error handler instead, before any worker.
TEST(ProcessControl, AMarketBlockOfAnotherUserEndsTheStartBeforeAnyWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOther = 65534;
  ClearKeys keys;
  const std::string suffix = shm_suffix("foreign");
  env_set("VELMORA_SHM_SUFFIX", suffix);
  const std::string block = market_block_name();
  struct Cleanup {
    std::string name;
    ~Cleanup() {
      env_unset("VELMORA_SHM_SUFFIX");
      ::shm_unlink(("/" + name).c_str());
      ::shm_unlink(("/" + name + ".lock").c_str());
    }
  } cleanup{block};

  ChildProcess other([&](ChildProcess::Link& link) {
    link.check(::setgid(kOther) == 0 && ::setuid(kOther) == 0, "setuid failed");
    auto held = platform::SharedMemory::create(block, 4096);
    link.tell('c');
    link.await();
    held.close();
  });
  ASSERT_EQ(other.heard(), 'c');

  CaptureSink out;
  Panel p;
  p.store_keys();
  p.world.services.recorder_detected = control_panel::make_real_services(p.world.app.path()).recorder_detected;
  auto& w = p.open(out);
  w.toggle_bot();
  EXPECT_FALSE(w.bot_running);
  EXPECT_TRUE(p.launcher->starts.empty());
  const auto lines = p.printed();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("START BOT ERROR: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("belongs to another user"), std::string::npos) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kNoRecorder), 0);

  other.go();
  EXPECT_EQ(other.join().exit_code, 0);
}

// Each value from where it resolves (the key store first, else the
// inherited environment). A start without both is refused (below).
TEST(ProcessControl, StartPutsTheResolvedKeysIntoTheWorkersEnvironment) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> resolved;
    std::optional<std::string> inherited_secret;
    std::vector<std::string> key_entries;
    std::vector<std::string> secret_entries;
  };
  const Case cases[] = {
      {"no secret in the store: the inherited one",
       {"store-key", ""},
       "inherited",
       {"BINANCE_API_KEY=store-key"},
       {"BINANCE_API_SECRET=inherited"}},
      {"both", {"k1", "s1"}, "inherited", {"BINANCE_API_KEY=k1"}, {"BINANCE_API_SECRET=s1"}},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    if (c.inherited_secret) env_set(kSecretVar, *c.inherited_secret);
    CaptureSink out;
    Panel p;
    if (!c.resolved.first.empty()) p.world.key_store->write(kKeyVar, c.resolved.first);
    if (!c.resolved.second.empty()) p.world.key_store->write(kSecretVar, c.resolved.second);
    auto& w = p.open(out);

    w.toggle_bot();
    EXPECT_TRUE(w.bot_running) << c.name;
    ASSERT_EQ(p.launcher->starts.size(), 2u) << c.name;
    for (const auto& s : p.launcher->starts) {
      EXPECT_EQ(with_prefix(s.environment, kKeyVar + "="), c.key_entries) << c.name << " " << s.name;
      EXPECT_EQ(with_prefix(s.environment, kSecretVar + "="), c.secret_entries) << c.name << " " << s.name;
    }
  }
}

// A start refused before anything runs says why in a message box, in the
// log view and on the printed output, and launches no worker: not while a
// trader runs on this machine that this window did not start (a second one
// would trade the same account on the same signals), nor while the key or
// the secret is empty (a trader that cannot sign would still show as
// scanning). Once the reason is gone, the same window starts.
TEST(ProcessControl, StartIsRefusedWhileAnotherTraderRunsOrAKeyIsMissing) {
  const std::string trader_text =
      "A trader is already running on this machine, started by another Orvane window or from a terminal. Only "
      "one trader may trade the account, so nothing was started.\n\nStop that trader first, then press START BOT "
      "again.";
  const std::string trader_line =
      "START BOT refused: a trader is already running on this machine; nothing was started.";
  const auto keys_text = [](const std::string& missing) {
    return missing + " Enter both on the API Keys page and press \"Save Keys\", then press START BOT again. "
                     "Nothing was started.";
  };
  const auto keys_line = [](const std::string& missing) {
    return "START BOT refused: " + missing + " Enter both on the API Keys page.";
  };
  struct Case {
    const char* name;
    bool other_trader;
    std::string key, secret;  // in the key store; "" none
    bool store_locked;        // the store gives nothing (its prompt dismissed)
    std::string title, text, line;
  };
  const Case cases[] = {
      {"a trader started elsewhere runs", true, "k1", "s1", false, "Trader Already Running", trader_text, trader_line},
      {"another trader, and no keys either", true, "", "", false, "Trader Already Running", trader_text,
       trader_line},
      {"no key", false, "", "s1", false, "API Keys Missing", keys_text("The API key is empty."),
       keys_line("The API key is empty.")},
      {"no secret", false, "k1", "", false, "API Keys Missing", keys_text("The API secret is empty."),
       keys_line("The API secret is empty.")},
      {"a locked store and an empty key file", false, "k1", "s1", true, "API Keys Missing",
       keys_text("The API key and the API secret are empty."),
       keys_line("The API key and the API secret are empty.")},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    Panel p;
    if (!c.key.empty()) p.world.key_store->write(kKeyVar, c.key);
    if (!c.secret.empty()) p.world.key_store->write(kSecretVar, c.secret);
    p.world.key_store->set_available(!c.store_locked);
    p.world.trader_running = c.other_trader;
    auto& w = p.open(out);

    w.toggle_bot();
    EXPECT_FALSE(w.bot_running) << c.name;
    EXPECT_TRUE(p.launcher->starts.empty()) << c.name;
    ASSERT_EQ(p.world.dialogs->calls.size(), 1u) << c.name;
    EXPECT_EQ(p.world.dialogs->calls[0].kind, "warning") << c.name;
    EXPECT_EQ(p.world.dialogs->calls[0].title, c.title) << c.name;
    EXPECT_EQ(p.world.dialogs->calls[0].text, c.text) << c.name;
    EXPECT_EQ(w.txt_logs->toPlainText().toStdString(), c.line + "\n") << c.name;
    EXPECT_EQ(p.printed(), std::vector<std::string>{c.line}) << c.name;
    w.update_ui_loop();
    EXPECT_EQ(w.btn_toggle->text().toStdString(), "START BOT\n(SHUTDOWN)") << c.name;

    p.world.trader_running = false;
    p.world.key_store->set_available(true);
    p.store_keys();
    w.toggle_bot();
    EXPECT_TRUE(w.bot_running) << c.name;
    EXPECT_EQ(p.launcher->names(), (std::vector<std::string>{"recorder1", "trader1"})) << c.name;
    EXPECT_EQ(p.world.dialogs->calls.size(), 1u) << c.name;
  }
}

// The fake exchange's orders as "SIDE SYMBOL quantity reduceOnly=..".
std::vector<std::string> orders_sent(const fake::FakeExchange& fx) {
  std::vector<std::string> out;
  for (const auto& r : fx.requests()) {
    if (r.method != "POST" || r.path != "/fapi/v1/order") continue;
    out.push_back(r.param("side").value_or("?") + " " + r.param("symbol").value_or("?") + " " +
                  r.param("type").value_or("?") + " " + r.param("quantity").value_or("?") +
                  " reduceOnly=" + r.param("reduceOnly").value_or("-"));
  }
  return out;
}

// The stop button and closing the window ask first while the trader reports
// an open spread (closing would leave it without its supervisor as much as
// the stop does); yes closes the positions, and a closing window ends only
// after that close.
TEST(ProcessControl, ButtonPanicAndCloseAskFirstAndCloseWithTheKeysTakenOnTheUiThread) {
  enum class Command { toggle, panic, close };
  struct Case {
    const char* name;
    Command command;
    std::string status;
    std::optional<Answer> answer;  // nothing: no question expected
    bool keys_in_file;             // else in the environment
    bool closes;
    bool keeps_running;
  };
  const Case cases[] = {
      {"stop while scanning asks nothing", Command::toggle, "SCANNING", std::nullopt, true, false, false},
      {"stop in spread, yes", Command::toggle, "IN SPREAD", Answer::yes, true, true, false},
      {"stop in spread, no", Command::toggle, "IN SPREAD", Answer::no, true, false, true},
      {"stop in spread, cancel", Command::toggle, "IN SPREAD", Answer::cancel, true, false, true},
      {"panic, yes", Command::panic, "SCANNING", Answer::yes, false, true, true},
      {"panic, no", Command::panic, "IN SPREAD", Answer::no, false, false, true},
      {"close while scanning asks nothing", Command::close, "SCANNING", std::nullopt, true, false, false},
      {"close in spread, yes", Command::close, "IN SPREAD", Answer::yes, true, true, false},
      {"close in spread, no", Command::close, "IN SPREAD", Answer::no, true, false, true},
      {"close in spread, cancel", Command::close, "IN SPREAD", Answer::cancel, false, false, true},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    fake::FakeExchange fx;
    fx.start();
    fx.set_position("BTCUSDT", 0.01, 60000.0);
    Panel p;
    p.world.services.endpoints.fapi_url = fx.base_url();
    const std::string key_file = "BINANCE_API_KEY=" + fx.config().api_key + "\nBINANCE_API_SECRET=" +
                                 fx.config().api_secret + "\n";
    write_text(p.world.app / "key.env", c.keys_in_file ? key_file : "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
    std::vector<std::size_t> orders_at_exit;
    p.world.services.exit_process = [&](int status) {
      EXPECT_EQ(status, 0) << c.name;
      orders_at_exit.push_back(orders_sent(fx).size());
    };
    auto& w = p.open(out);
    if (!c.keys_in_file) {
      env_set(kKeyVar, fx.config().api_key);
      env_set(kSecretVar, fx.config().api_secret);
    }
    w.toggle_bot();
    ASSERT_TRUE(w.bot_running) << c.name;
    p.set_status(c.status);
    if (c.answer) p.world.dialogs->answers.push_back(*c.answer);

    switch (c.command) {
      case Command::toggle: w.toggle_bot(); break;
      case Command::panic: w.panic_action(); break;
      case Command::close:
        w.show();
        w.close();
        break;
    }

    const auto& calls = p.world.dialogs->calls;
    const bool panic = c.command == Command::panic;
    if (!c.answer) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(calls[0].kind, panic ? "yes_no" : "yes_no_cancel") << c.name;
      EXPECT_EQ(calls[0].title, panic ? "PANIC CLOSE" : "Active Trade Warning") << c.name;
      EXPECT_EQ(calls[0].text, panic ? kPanicText : kActiveTradeText) << c.name;
    }
    EXPECT_EQ(w.bot_running.load(), c.keeps_running) << c.name;
    EXPECT_EQ(*p.launcher->log, c.keeps_running ? Events{} : ended({"recorder1", "trader1"})) << c.name;
    if (c.command == Command::close) {
      // The program ends (once) unless the question withdrew the close, and
      // only after the close of the positions has sent its order.
      const std::vector<std::size_t> exits =
          c.keeps_running ? std::vector<std::size_t>{} : std::vector<std::size_t>{c.closes ? 1u : 0u};
      EXPECT_EQ(orders_at_exit, exits) << c.name;
      EXPECT_EQ(w.isVisible(), c.keeps_running) << c.name;
    } else {
      EXPECT_TRUE(orders_at_exit.empty()) << c.name;
    }

    p.close_window();  // waits for a close it started
    if (c.closes) {
      EXPECT_EQ(orders_sent(fx), std::vector<std::string>{"SELL BTCUSDT MARKET 0.01 reduceOnly=true"}) << c.name;
      EXPECT_EQ(fx.position("BTCUSDT").amount, 0.0) << c.name;
      const auto lines = p.printed();
      EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                (std::vector<std::string>{"Force closing 0.01 of BTC/USDT:USDT (sell)", kAllClosed}))
          << c.name;
    } else {
      EXPECT_TRUE(fx.requests().empty()) << c.name;
      EXPECT_EQ(fx.position("BTCUSDT").amount, 0.01) << c.name;
    }
  }
}

TEST(ProcessControl, PanicWithAnUnreadableKeyFileSaysSoAndSendsNothing) {
  ClearKeys keys;
  CaptureSink out;
  fake::FakeExchange fx;
  fx.start();
  fx.set_position("BTCUSDT", 0.01, 60000.0);
  Panel p;
  p.world.services.endpoints.fapi_url = fx.base_url();
  auto& w = p.open(out);
  std::filesystem::remove_all(p.world.app / "key.env");
  std::filesystem::create_directory(p.world.app / "key.env");
  p.world.dialogs->answers.push_back(Answer::yes);
  w.panic_action();
  p.close_window();
  const auto lines = p.printed();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Failed to force close positions: ", 0), 0u) << lines.back();
  EXPECT_TRUE(fx.requests().empty());
  EXPECT_EQ(fx.position("BTCUSDT").amount, 0.01);
}

struct Holding {
  const char* id;
  double amount;
};

// Every outcome of a close the user asked for (the panic, or yes to the stop
// in a spread) reaches a message box and the log view, not only the printed
// output: closed, nothing to close, refused and why. The log view gets every
// line the close printed, which the trader's log filter leaves alone; no
// text holds the key or the secret.
TEST(ProcessControl, EveryOutcomeOfTheCloseReachesAMessageBoxAndTheLogView) {
  enum class Keys { right, refused, none };
  struct Case {
    const char* name;
    std::vector<Holding> held;
    Keys keys;
    bool via_stop;  // yes to the stop's "Active Trade Warning", else the panic
    std::vector<fake::Fault> faults;
    std::string kind, title;
    std::string text;  // the box's text; a "..." ends a prefix
  };
  const fake::Fault order_refused{.method = "POST",
                                  .path = "/fapi/v1/order",
                                  .code = -2027,
                                  .msg = "Exceeded the maximum allowable position at current leverage."};
  const Case cases[] = {
      {"closed", {{"BTCUSDT", 0.01}}, Keys::right, false, {}, "info", "PANIC CLOSE", kAllClosed},
      {"nothing to close", {}, Keys::right, false, {}, "info", "PANIC CLOSE", kNothingToClose},
      {"closed from the stop in a spread", {{"BTCUSDT", 0.01}}, Keys::right, true, {}, "info", "PANIC CLOSE",
       kAllClosed},
      {"a key the exchange refuses", {{"BTCUSDT", 0.01}}, Keys::refused, false, {}, "error", "PANIC CLOSE FAILED",
       "Failed to force close positions: binanceusdm {\"code\":-2015,\"msg\":\"Invalid API-key, IP, or "
       "permissions for action.\"}\n\nCheck the open positions on the exchange."},
      {"an order refused", {{"BTCUSDT", 0.01}}, Keys::right, false, {order_refused}, "error", "PANIC CLOSE FAILED",
       "Failed to force close positions: binanceusdm {\"code\":-2027,\"msg\":\"Exceeded the maximum allowable "
       "position at current leverage.\"}\n\nCheck the open positions on the exchange."},
      {"no keys", {{"BTCUSDT", 0.01}}, Keys::none, false, {}, "error", "PANIC CLOSE FAILED",
       kMissingKeys + "\n\nEnter the API key and secret on the API Keys page."},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    fake::FakeExchange fx;
    fx.start();
    for (const auto& h : c.held) fx.set_position(h.id, h.amount, 60000.0);
    for (const auto& f : c.faults) fx.add_fault(f);
    Panel p;
    p.world.services.endpoints.fapi_url = fx.base_url();
    const std::string wrong_key = "wrong-key-0123456789abcdef";
    if (c.keys != Keys::none) {
      p.world.key_store->write(kKeyVar, c.keys == Keys::refused ? wrong_key : fx.config().api_key);
      p.world.key_store->write(kSecretVar, fx.config().api_secret);
    }
    auto& w = p.open(out);
    p.world.dialogs->answers.push_back(Answer::yes);
    if (c.via_stop) {
      w.toggle_bot();
      ASSERT_TRUE(w.bot_running) << c.name;
      p.set_status("IN SPREAD");
      w.toggle_bot();
      ASSERT_FALSE(w.bot_running) << c.name;
    } else {
      w.panic_action();
    }
    const std::size_t questions = 1;
    auto& calls = p.world.dialogs->calls;
    // The close runs on its own thread; the UI refresh shows its outcome.
    for (int i = 0; i < 2000 && calls.size() <= questions; ++i) {
      w.update_ui_loop();
      if (calls.size() <= questions) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(calls.size(), questions + 1) << c.name;
    EXPECT_EQ(calls.back().kind, c.kind) << c.name;
    EXPECT_EQ(calls.back().title, c.title) << c.name;
    EXPECT_EQ(calls.back().text, c.text) << c.name;

    // The log view holds the close's lines as printed, ending with its outcome.
    std::vector<std::string> close_lines;
    bool in_close = false;
    for (const auto& line : p.printed()) {
      in_close = in_close || line.rfind("Cancelled ", 0) == 0 || line.rfind("Missing API", 0) == 0 ||
                 line.rfind("Failed to force", 0) == 0;
      if (in_close) close_lines.push_back(line);
    }
    ASSERT_FALSE(close_lines.empty()) << c.name;
    EXPECT_EQ(calls.back().text.rfind(close_lines.back(), 0), 0u) << c.name;
    std::string expected_view;
    for (const auto& line : close_lines) expected_view += line + "\n";
    EXPECT_EQ(w.txt_logs->toPlainText().toStdString(), expected_view) << c.name;
    for (const std::string& secret : {fx.config().api_secret, wrong_key, fx.config().api_key}) {
      EXPECT_EQ(calls.back().text.find(secret), std::string::npos) << c.name;
      EXPECT_EQ(expected_view.find(secret), std::string::npos) << c.name;
    }
    // Shown once.
    w.update_ui_loop();
    EXPECT_EQ(calls.size(), questions + 1) << c.name;
    EXPECT_EQ(w.txt_logs->toPlainText().toStdString(), expected_view) << c.name;
  }
}


TEST(ProcessControl, ForceCloseSendsReduceOnlyMarketOrdersAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<Holding> held;
    std::vector<fake::Fault> faults;
    bool drop_key;
    bool drop_secret;
    std::vector<std::string> orders;
    std::vector<std::string> lines;
    std::vector<Holding> left;
  };
  const fake::Fault first_order_passes{.method = "POST", .path = "/fapi/v1/order", .pass_through = true};
  const fake::Fault order_refused{
      .method = "POST", .path = "/fapi/v1/order", .code = -2019, .msg = "Margin is insufficient."};
  const Case cases[] = {
      {"long and short",
       {{"BTCUSDT", 0.01}, {"ETHUSDT", -0.2}},
       {},
       false,
       false,
       {"SELL BTCUSDT MARKET 0.01 reduceOnly=true", "BUY ETHUSDT MARKET 0.2 reduceOnly=true"},
       {"Cancelled 0 open orders on BTC/USDT:USDT, ETH/USDT:USDT.", "Force closing 0.01 of BTC/USDT:USDT (sell)",
        "Force closing 0.2 of ETH/USDT:USDT (buy)", kAllClosed},
       {{"BTCUSDT", 0.0}, {"ETHUSDT", 0.0}}},
      {"nothing open", {}, {}, false, false, {}, {"Cancelled 0 open orders.", kNothingToClose}, {}},
      {"second of three fails",
       {{"BTCUSDT", 0.01}, {"ETHUSDT", -0.2}, {"SOLUSDT", 3.0}},
       {first_order_passes, order_refused},
       false,
       false,
       {"SELL BTCUSDT MARKET 0.01 reduceOnly=true", "BUY ETHUSDT MARKET 0.2 reduceOnly=true"},
       {"Cancelled 0 open orders on BTC/USDT:USDT, ETH/USDT:USDT, SOL/USDT:USDT.",
        "Force closing 0.01 of BTC/USDT:USDT (sell)", "Force closing 0.2 of ETH/USDT:USDT (buy)",
        "Failed to force close positions: binanceusdm {\"code\":-2019,\"msg\":\"Margin is insufficient.\"}"},
       {{"BTCUSDT", 0.0}, {"ETHUSDT", -0.2}, {"SOLUSDT", 3.0}}},
      {"no secret", {{"BTCUSDT", 0.01}}, {}, false, true, {}, {kMissingKeys}, {{"BTCUSDT", 0.01}}},
      {"no key", {{"BTCUSDT", 0.01}}, {}, true, false, {}, {kMissingKeys}, {{"BTCUSDT", 0.01}}},
  };
  for (const auto& c : cases) {
    CaptureSink out;
    fake::FakeExchange fx;
    fx.start();
    for (const auto& h : c.held) fx.set_position(h.id, h.amount, h.id == std::string("BTCUSDT") ? 60000.0 : 100.0);
    for (const auto& f : c.faults) fx.add_fault(f);
    Panel p;
    p.world.services.endpoints.fapi_url = fx.base_url();
    auto& w = p.open(out);

    w.force_close_all(c.drop_key ? "" : fx.config().api_key, c.drop_secret ? "" : fx.config().api_secret);
    EXPECT_EQ(p.printed(), c.lines) << c.name;
    EXPECT_EQ(orders_sent(fx), c.orders) << c.name;
    for (const auto& h : c.left) EXPECT_EQ(fx.position(h.id).amount, h.amount) << c.name << " " << h.id;
    if (c.drop_key || c.drop_secret) {
      EXPECT_EQ(fx.connections_accepted(), 0) << c.name;
    }
  }
}

// A limit order left resting would trade after the close, with no trader to
// watch it: the close first cancels the open orders of both legs of the
// trader and of every symbol it closes, says how many, and leaves other
// symbols' orders alone. A cancel the exchange refuses is named and the
// positions are closed all the same. The panic takes the legs on the UI
// thread: the pair of the settings and the pair of the last status record.
TEST(ProcessControl, ForceCloseCancelsTheOpenOrdersOfTheLegsAndOfWhatItCloses) {
  struct Resting {
    const char* symbol;
    const char* side;
    double qty, price;
  };
  struct Case {
    const char* name;
    std::vector<Holding> held;
    std::vector<Resting> resting;
    std::vector<fake::Fault> faults;
    bool panic;  // else force_close_all with the legs BTC and ETH
    std::string line;
    std::vector<std::string> still_resting;  // exchange ids
  };
  const fake::Fault eth_cancel_refused{.method = "DELETE", .path = "/fapi/v1/allOpenOrders",
                                       .params = {{"symbol", "ETHUSDT"}}, .times = -1, .http_status = 503,
                                       .code = -1001, .msg = "Internal error."};
  const Resting eth_entry{"ETH/USDT:USDT", "sell", 0.106, 3500.0};
  const Resting sol_exit{"SOL/USDT:USDT", "sell", 3.0, 200.0};
  const Resting bnb_other{"BNB/USDT:USDT", "buy", 1.0, 500.0};
  const Case cases[] = {
      {"a leg's entry order and a closed symbol's order", {{"BTCUSDT", 0.01}, {"SOLUSDT", 3.0}},
       {eth_entry, sol_exit, bnb_other}, {}, false,
       "Cancelled 2 open orders on BTC/USDT:USDT, ETH/USDT:USDT, SOL/USDT:USDT.", {"BNBUSDT"}},
      {"nothing resting", {{"BTCUSDT", 0.01}}, {}, {}, false,
       "Cancelled 0 open orders on BTC/USDT:USDT, ETH/USDT:USDT.", {}},
      {"a cancel refused", {{"BTCUSDT", 0.01}}, {eth_entry}, {eth_cancel_refused}, false,
       "Cancelled 0 open orders on BTC/USDT:USDT, ETH/USDT:USDT; not cancelled on ETH/USDT:USDT: binanceusdm "
       "{\"code\":-1001,\"msg\":\"Internal error.\"}.",
       {"ETHUSDT"}},
      {"the panic: the legs of the settings and of the status record", {{"BTCUSDT", 0.01}},
       {eth_entry, bnb_other}, {}, true,
       "Cancelled 2 open orders on BNB/USDT:USDT, ETH/USDT:USDT, BTC/USDT:USDT.", {}},
  };
  for (const auto& c : cases) {
    ClearKeys keys;
    CaptureSink out;
    fake::FakeExchange fx;
    fx.start();
    for (const auto& h : c.held) fx.set_position(h.id, h.amount, h.id == std::string("BTCUSDT") ? 60000.0 : 100.0);
    {
      exchange::ClientOptions o;
      o.api_key = fx.config().api_key;
      o.secret = fx.config().api_secret;
      o.base_url = fx.base_url();
      exchange::BlockingClient client(o);
      for (const auto& r : c.resting)
        client.create_order(r.symbol, "limit", r.side, r.qty, r.price, {.time_in_force = "GTC"});
    }
    ASSERT_EQ(fx.open_orders().size(), c.resting.size()) << c.name;
    fx.clear_requests();
    for (const auto& f : c.faults) fx.add_fault(f);
    Panel p;
    p.world.services.endpoints.fapi_url = fx.base_url();
    auto& w = p.open(out);
    if (c.panic) {
      env_set(kKeyVar, fx.config().api_key);
      env_set(kSecretVar, fx.config().api_secret);
      w.loaded_sym_a = "BNB/USDT:USDT";
      w.loaded_sym_b = "ETH/USDT:USDT";
      // The trader's legs as its status record names them, through the reader.
      *p.world.status_record = nlohmann::ordered_json{{"status", "SCANNING"}, {"sym_a", "BTC/USDT:USDT"},
                                                      {"sym_b", "ETH/USDT:USDT"}};
      w.bot_running = true;
      w.shm_tail_pass();
      w.bot_running = false;
      p.world.dialogs->answers.push_back(Answer::yes);
      w.panic_action();
      p.close_window();  // waits for the close
    } else {
      w.force_close_all(fx.config().api_key, fx.config().api_secret, {"BTC/USDT:USDT", "ETH/USDT:USDT"});
    }
    const auto lines = p.printed();
    ASSERT_FALSE(lines.empty()) << c.name;
    // Cancelled first, then the positions closed as always.
    EXPECT_EQ(lines.front(), c.line) << c.name;
    EXPECT_EQ(lines.back(), kAllClosed) << c.name;
    std::vector<std::string> left;
    for (const auto& o : fx.open_orders()) left.push_back(o.symbol);
    EXPECT_EQ(left, c.still_resting) << c.name;
    for (const auto& h : c.held) EXPECT_EQ(fx.position(h.id).amount, 0.0) << c.name << " " << h.id;
  }
}

// A trader stopped in the middle of its entry leaves its limit sell resting
// on a leg that is still flat, and it fills while the close works (here
// while the position read is on its way back). The legs' orders are
// cancelled before the positions are read, so what a leg holds when it is
// read is all it will hold: nothing is left open after "All open positions
// force closed.".
TEST(ProcessControl, ForceCloseReadsThePositionsAfterTheLegsOrdersAreCancelled) {
  ClearKeys keys;
  CaptureSink out;
  fake::FakeExchange fx;
  fx.start();
  fx.set_position("BTCUSDT", 0.01, 60000.0);
  {
    exchange::ClientOptions o;
    o.api_key = fx.config().api_key;
    o.secret = fx.config().api_secret;
    o.base_url = fx.base_url();
    exchange::BlockingClient client(o);
    client.create_order("ETH/USDT:USDT", "limit", "sell", 0.106, 3500.0, {.time_in_force = "GTC"});
  }
  const auto resting = fx.open_orders();
  ASSERT_EQ(resting.size(), 1u);
  const std::int64_t entry_sell = resting[0].id;
  fx.clear_requests();
  fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .delay = std::chrono::milliseconds(300),
                .pass_through = true});
  Panel p;
  p.world.services.endpoints.fapi_url = fx.base_url();
  auto& w = p.open(out);

  std::thread close([&] {
    w.force_close_all(fx.config().api_key, fx.config().api_secret, {"BTC/USDT:USDT", "ETH/USDT:USDT"});
  });
  const auto read_sent = [&] {
    const auto r = fx.requests();
    return std::any_of(r.begin(), r.end(),
                       [](const fake::LoggedRequest& q) { return q.path == "/fapi/v3/positionRisk"; });
  };
  for (int i = 0; i < 10000 && !read_sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fx.fill_order(entry_sell);  // refused once the order is cancelled
  close.join();

  EXPECT_EQ(p.printed(), (std::vector<std::string>{"Cancelled 1 open order on BTC/USDT:USDT, ETH/USDT:USDT.",
                                                   "Force closing 0.01 of BTC/USDT:USDT (sell)", kAllClosed}));
  EXPECT_TRUE(fx.open_orders().empty());
  EXPECT_EQ(fx.position("BTCUSDT").amount, 0.0);
  EXPECT_EQ(fx.position("ETHUSDT").amount, 0.0);
}

TEST(ProcessControl, OverlappingClosesSendOneOrderPerPositionAndNeverReverseOne) {
  CaptureSink out;
  fake::FakeExchange fx;
  fx.start();
  fx.set_position("BTCUSDT", 0.01, 60000.0);
  fx.set_position("ETHUSDT", -0.2, 3000.0);
  // The first run's position read is answered late, so the second run is
  // confirmed while the first still holds its (soon stale) read.
  fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .delay = std::chrono::milliseconds(300),
                .pass_through = true});
  Panel p;
  p.world.services.endpoints.fapi_url = fx.base_url();
  auto& w = p.open(out);
  const std::string key = fx.config().api_key;
  const std::string secret = fx.config().api_secret;

  auto position_reads = [&] {
    const auto r = fx.requests();
    return std::count_if(r.begin(), r.end(), [](const fake::LoggedRequest& q) { return q.path == "/fapi/v3/positionRisk"; });
  };
  std::thread first([&] { w.force_close_all(key, secret); });
  for (int i = 0; i < 10000 && position_reads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([&] { w.force_close_all(key, secret); });
  first.join();
  second.join();

  EXPECT_EQ(orders_sent(fx), (std::vector<std::string>{"SELL BTCUSDT MARKET 0.01 reduceOnly=true",
                                                        "BUY ETHUSDT MARKET 0.2 reduceOnly=true"}));
  EXPECT_EQ(fx.position("BTCUSDT").amount, 0.0);
  EXPECT_EQ(fx.position("ETHUSDT").amount, 0.0);
  // The second run read the positions only after the first had sent its orders.
  std::vector<std::string> sequence;
  for (const auto& r : fx.requests())
    if (r.path == "/fapi/v3/positionRisk" || r.path == "/fapi/v1/order") sequence.push_back(r.method + " " + r.path);
  EXPECT_EQ(sequence, (std::vector<std::string>{"GET /fapi/v3/positionRisk", "POST /fapi/v1/order",
                                                "POST /fapi/v1/order", "GET /fapi/v3/positionRisk"}));
  EXPECT_EQ(p.printed(), (std::vector<std::string>{"Cancelled 0 open orders on BTC/USDT:USDT, ETH/USDT:USDT.",
                                                   "Force closing 0.01 of BTC/USDT:USDT (sell)",
                                                   "Force closing 0.2 of ETH/USDT:USDT (buy)", kAllClosed,
                                                   "Cancelled 0 open orders.", kNothingToClose}));
  // Both outcomes reach the user, even when one refresh finds them both.
  w.update_ui_loop();
  std::vector<std::string> shown;
  for (const auto& call : p.world.dialogs->calls) shown.push_back(call.kind + " " + call.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"info " + kAllClosed, "info " + kNothingToClose}));
  std::string view;
  for (const auto& line : p.printed()) view += line + "\n";
  EXPECT_EQ(w.txt_logs->toPlainText().toStdString(), view);
}

}  // namespace
}  // namespace orvane::test
