#pragma once
// The real window in this process on its real services — the launcher
// spawning the run's copy of the executable, the signals block, the latency
// probe, our exchange client — against a SystemRun's fakes. Only what a
// user does by hand is faked: the answers to the message boxes, the sound
// device, the desktop, and the key store (holding the run's key pair).
//
// Used by the window's system test, the screenshot tool and the footprint
// benchmark. Needs a QApplication.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_panel/gui_main.hpp"
#include "control_panel/services.hpp"
#include "platform/key_store.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/system/system_harness.hpp"

namespace orvane::systest {

class CapturedOutput;

class WindowRun {
 public:
  // Starts the run's fakes, points this process's environment (what the
  // workers inherit) at them, and sends everything the window prints to
  // <root>/out/window.txt as well.
  explicit WindowRun(SystemRun& run);
  // Stops the workers without asking, closes the window, restores the
  // console output.
  ~WindowRun();
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  control_panel::PairsTraderGUI& open();
  control_panel::PairsTraderGUI& window() { return *window_; }

  // Waits, with the window's timers running, until `done` holds; on failure
  // the dashboard, the log view and what the window printed.
  ::testing::AssertionResult settle(const std::string& what, const std::function<bool()>& done,
                                    std::chrono::seconds limit = std::chrono::seconds(60));
  // Lets the window run (timers, background hand-overs) for `d`.
  void pump(std::chrono::milliseconds d);

  // Everything the window printed so far, and how often it printed `line`.
  std::string printed() const;
  std::size_t printed(const std::string& line) const;
  // The log view's text as of the last settle.
  const std::string& log_view() const { return log_view_; }

  // The recorder and trader processes the window started: its children
  // running the run's executable.
  std::vector<pid_t> worker_pids() const;

  control_panel::Services services;
  std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
  std::shared_ptr<test::FakeBeeper> beeper = std::make_shared<test::FakeBeeper>();
  std::shared_ptr<test::FakeDesktop> desktop = std::make_shared<test::FakeDesktop>();
  std::shared_ptr<platform::InMemoryKeyStore> key_store = std::make_shared<platform::InMemoryKeyStore>();
  // The statuses the window asked to end the process with.
  std::vector<int> exit_statuses;

 private:
  SystemRun& run_;
  std::unique_ptr<CapturedOutput> sink_;
  std::unique_ptr<control_panel::PairsTraderGUI> window_;
  std::string log_view_;
};

}  // namespace orvane::systest
