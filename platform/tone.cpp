/*
 * Turns a list of frequency-and-length segments into one continuous run of samples. synthesize
 * checks the options once, then takes the segments in order: each extends the output by a
 * zero-filled stretch, and an audible one writes its sine over it. The trade alert functions only
 * feed a fixed segment list through that path.
 */
#include "platform/tone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane::platform {

std::vector<std::int16_t> synthesize(const std::vector<ToneSegment>& segments, const ToneOptions& options) {
  if (options.sample_rate < 1000 || options.sample_rate > 384000)
    throw std::invalid_argument("tone: sample rate out of range");
  // Written as a negated range so that NaN, for which every comparison is false, is rejected too.
  if (!(options.amplitude >= 0.0 && options.amplitude <= 1.0))
    throw std::invalid_argument("tone: amplitude out of range");
  if (!(options.ramp_seconds >= 0.0)) throw std::invalid_argument("tone: negative ramp");
  const double rate = options.sample_rate;

  std::vector<std::int16_t> out;
  for (const auto& s : segments) {
    if (!(s.frequency_hz >= 0.0) || !(s.seconds >= 0.0) || !std::isfinite(s.seconds))
      throw std::invalid_argument("tone: negative frequency or length");
    const auto count = static_cast<std::size_t>(std::llround(s.seconds * rate));
    const std::size_t start = out.size();
    out.resize(start + count, 0);
    if (s.frequency_hz == 0.0 || count == 0) continue;
    // A ramp never takes more than half the tone.
    const auto ramp = std::min<std::size_t>(static_cast<std::size_t>(std::llround(options.ramp_seconds * rate)), count / 2);
    const double peak = options.amplitude * 32767.0;
    const double step = 2.0 * std::numbers::pi * s.frequency_hz / rate;
    for (std::size_t i = 0; i < count; ++i) {
      double gain = 1.0;
      const std::size_t from_edge = std::min(i, count - 1 - i);
      // At 48000 Hz a 0.005 s ramp is 240 samples: the gain is 0 at the edge, 0.5 at sample 120
      // and 1 from 240 on. A zero ramp never gets here, so nothing divides by zero.
      if (from_edge < ramp) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / ramp);
      const double v = std::sin(step * static_cast<double>(i)) * gain * peak;
      out[start + i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
    }
  }
  return out;
}

std::vector<ToneSegment> trade_alert_tones() { return {{1000.0, 0.2}, {0.0, 0.1}, {1500.0, 0.2}}; }

std::vector<std::int16_t> trade_alert_pcm(const ToneOptions& options) {
  return synthesize(trade_alert_tones(), options);
}

}  // namespace orvane::platform
