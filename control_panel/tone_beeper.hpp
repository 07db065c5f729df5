#pragma once
// The trade alert of the running program: the alert's tones synthesised as
// PCM and played by the tone player, each alert on a short-lived thread of
// its own, so the UI thread never waits for the sound. Without an audio
// output the alert prints one line and plays nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "control_panel/services.hpp"

namespace orvane::control_panel {

class ToneBeeper final : public Beeper {
 public:
  // Call on the UI thread (it prepares the audio back end there).
  ToneBeeper();
  // Returns at once.
  void play_trade_alert() override;
  // Waits until no alert thread runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  // Shared with the alert threads, which may outlive the beeper.
  struct Playing {
    std::mutex m;
    std::condition_variable idle;
    int count = 0;
  };
  std::shared_ptr<Playing> playing_ = std::make_shared<Playing>();
};

}  // namespace orvane::control_panel
