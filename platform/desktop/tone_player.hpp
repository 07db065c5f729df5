#pragma once
// Plays PCM samples (16-bit signed, mono) on the default audio output
// through Qt Multimedia's QAudioSink.
//
// play() blocks for the length of the sound and runs a small event loop of
// its own, so call it on a thread of its own (never the UI thread); it needs
// the application object to exist. It never hangs: without an output device
// it returns at once, a device that refuses the stream is seen right after
// the start, and a device that stalls is given up after the sound's length
// plus a little slack.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

class TonePlayer {
 public:
  // Prepares Qt's audio back end on the calling thread; call once on the UI
  // thread before any play(), so the back end's objects live there and not
  // on a short-lived thread.
  static void warm_up();

  // Nothing when the samples played; otherwise why not, in a few words
  // ("no audio output device", "audio output error 2 at start", ...).
  static std::optional<std::string> play(const std::vector<std::int16_t>& samples, int sample_rate,
                                         std::chrono::milliseconds slack = std::chrono::milliseconds(2000));
};

}  // namespace orvane::platform
