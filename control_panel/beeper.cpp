// The trade alert through the default audio output.
#include <exception>
#include <memory>
#include <thread>

#include "control_panel/real_services.hpp"
#include "control_panel/tone_beeper.hpp"
#include "infrastructure/output.hpp"
#include "platform/desktop/tone_player.hpp"
#include "platform/tone.hpp"

namespace orvane::control_panel {

ToneBeeper::ToneBeeper() { platform::TonePlayer::warm_up(); }

void ToneBeeper::play_trade_alert() {
  const auto playing = playing_;
  {
    std::lock_guard lock(playing->m);
    ++playing->count;
  }
  const auto done = [playing] {
    std::lock_guard lock(playing->m);
    --playing->count;
    playing->idle.notify_all();
  };
  try {
    // Detached like every short-lived worker of the window: nothing waits
    // for it at exit. It touches nothing of the window.
    std::thread([done] {
      try {
        const platform::ToneOptions options;
        if (const auto failure = platform::TonePlayer::play(platform::trade_alert_pcm(options), options.sample_rate))
          print("Trade alert skipped: " + *failure);
      } catch (const std::exception& e) {
        print(std::string("Trade alert skipped: ") + e.what());
      }
      done();
    }).detach();
  } catch (const std::exception& e) {
    print(std::string("Trade alert skipped: ") + e.what());
    done();
  }
}

bool ToneBeeper::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(playing_->m);
  return playing_->idle.wait_for(lock, limit, [this] { return playing_->count == 0; });
}

std::shared_ptr<Beeper> make_beeper() { return std::make_shared<ToneBeeper>(); }

}  // namespace orvane::control_panel
