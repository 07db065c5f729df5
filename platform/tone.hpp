#pragma once
// Tones as PCM samples (16-bit signed, mono), for the trade alert: sine
// tones with short raised-cosine ramps at both ends, so no tone starts or
// stops with a click, and exact silence between them.

#include <cstdint>
#include <vector>

namespace orvane::platform {

// One piece of a tone sequence; a frequency of 0 is silence.
struct ToneSegment {
  double frequency_hz = 0.0;
  double seconds = 0.0;
};

struct ToneOptions {
  int sample_rate = 44100;
  // Peak of a tone as a share of full scale; well below 1, so nothing clips.
  double amplitude = 0.5;
  // Length of the fade-in and of the fade-out of each tone.
  double ramp_seconds = 0.005;
};

// The samples of `segments` one after the other. A segment lasts
// round(seconds × sample_rate) samples. Throws std::invalid_argument for a
// sample rate or amplitude out of range, or a negative frequency or length.
std::vector<std::int16_t> synthesize(const std::vector<ToneSegment>& segments, const ToneOptions& options = {});

// The trade alert: 1000 Hz for 200 ms, 100 ms of silence, 1500 Hz for 200 ms.
std::vector<ToneSegment> trade_alert_tones();
std::vector<std::int16_t> trade_alert_pcm(const ToneOptions& options = {});

}  // namespace orvane::platform
