#include "control_panel/real_services.hpp"

#include <condition_variable>
#include <mutex>

#include "infrastructure/trader_hold.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "platform/process.hpp"
#include "platform/shared_memory.hpp"

namespace orvane::control_panel {
namespace {

// The signals block, read through the channel's reader side. The reader
// gives no size of its own: its bound is the channel's default, and the
// block layer never reads past the block's real size.
class SignalsBlock final : public StatusSource {
 public:
  SignalsBlock() : shm_(false, signals_block_name()) {}
  std::optional<nlohmann::ordered_json> read() override { return shm_.read(); }

 private:
  SharedMemoryManager shm_;
};


}  // namespace

// True after the whole wait; false, at once, when the window is going away.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Services make_real_services(const std::filesystem::path& app_dir, const exchange::Endpoints& endpoints) {
  Services s;
  s.app_dir = app_dir;
  s.endpoints = endpoints;
  s.dialogs = make_message_box_dialogs();
  s.launcher = make_worker_launcher();
  s.key_store = make_system_key_store();
  s.recorder_detected = [] { return platform::block_is_held(market_block_name()); };
  s.trader_detected = [] { return trader_running(trader_hold_name()); };
  s.open_status_source = []() -> std::unique_ptr<StatusSource> { return std::make_unique<SignalsBlock>(); };
  const auto ca = s.endpoints.ca_bundle;
  s.make_web_getter = [ca] { return std::make_unique<exchange::WebGetter>(ca); };
  s.make_exchange_client = [endpoints](const std::string& key, const std::string& secret) {
    return std::make_unique<exchange::BlockingClient>(exchange::ClientOptions::from_endpoints(endpoints, key, secret));
  };
  s.beeper = make_beeper();
  s.desktop = make_desktop();
  s.sleep_for = sleep_unless_stopped;
  s.executable = platform::executable_path();
  s.exit_process = [](int status) { platform::exit_now(status); };
  return s;
}

}  // namespace orvane::control_panel
