#pragma once
// The window's services for its benchmarks: nothing asks, starts, sounds or
// opens anything, and every address points at a loopback port where nothing
// listens, so each lookup fails at once. A benchmark changes what it needs
// (the status source, the timers) on the result.

#include <functional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_panel/services.hpp"
#include "exchange/blocking_client.hpp"
#include "exchange/web_get.hpp"
#include "platform/key_store.hpp"

namespace orvane::bench {

namespace cp = orvane::control_panel;

// Each question gets the answer that declines, so a path that needs consent stops there instead of
// blocking on a modal box.
struct QuietDialogs final : cp::Dialogs {
  Answer ask_yes_no_cancel(const std::string&, const std::string&) override { return Answer::cancel; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  void info(const std::string&, const std::string&) override {}
  void warning(const std::string&, const std::string&) override {}
  void error(const std::string&, const std::string&) override {}
};

// A start ends in an exception, not a null handle, so the caller must be ready to catch it.
struct NoLauncher final : cp::WorkerLauncher {
  std::unique_ptr<cp::WorkerHandle> start(cp::WorkerRole, const std::vector<std::string>&, const std::filesystem::path&,
                                          std::shared_ptr<cp::LogQueue>) override {
    throw std::runtime_error("no workers in the benchmark");
  }
};

struct NoStatus final : cp::StatusSource {
  std::optional<nlohmann::ordered_json> read() override { return std::nullopt; }
};

struct Silent final : cp::Beeper {
  void play_trade_alert() override {}
};

// open_folder drops its callback without calling it, so the error box that open_history_folder
// shows from there does not appear.
struct NoDesktop final : cp::Desktop {
  void open_folder(const std::filesystem::path&, std::function<void(const std::string&)>) override {}
  std::optional<std::filesystem::path> desktop_folder() override { return std::nullopt; }
  void set_autostart(bool, const std::filesystem::path&, const std::filesystem::path&) override {}
};

inline cp::Services quiet_services(const std::filesystem::path& app) {
  cp::Services s;
  s.app_dir = app;
  s.endpoints = exchange::Endpoints::defaults();
  s.endpoints.fapi_url = "http://127.0.0.1:9";
  s.endpoints.news_url = "http://127.0.0.1:9/rss";
  s.endpoints.ip_url = "http://127.0.0.1:9/";
  s.dialogs = std::make_shared<QuietDialogs>();
  s.launcher = std::make_shared<NoLauncher>();
  s.key_store = std::make_shared<platform::InMemoryKeyStore>();
  s.recorder_detected = [] { return false; };
  s.open_status_source = []() -> std::unique_ptr<cp::StatusSource> { return std::make_unique<NoStatus>(); };
  s.make_web_getter = [] { return std::make_unique<exchange::WebGetter>(); };
  // The lambda keeps its own copy of the endpoints, taken here, so the addresses must be set
  // above. Changing endpoints on the result later does not reach these clients; replace this
  // factory too.
  s.make_exchange_client = [endpoints = s.endpoints](const std::string& key, const std::string& secret) {
    return std::make_unique<exchange::BlockingClient>(exchange::ClientOptions::from_endpoints(endpoints, key, secret));
  };
  s.beeper = std::make_shared<Silent>();
  s.desktop = std::make_shared<NoDesktop>();
  // Returns at once whatever the duration: true to carry on, false once a stop is requested. A
  // loop paced only by this would spin.
  s.sleep_for = [](std::chrono::milliseconds, std::stop_token stop) { return !stop.stop_requested(); };
  s.executable = app / "orvane";
  // Unlike a real exit this returns, so the code after the call still runs.
  s.exit_process = [](int) {};
  s.start_background_threads = false;
  return s;
}

}  // namespace orvane::bench
