// The trade alert's samples, checked without any audio device: the two
// tones' frequencies and lengths, the silence between them, the ramps and
// the headroom.

#include "platform/tone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

using Samples = std::vector<std::int16_t>;

Samples slice(const Samples& s, std::size_t from, std::size_t to) { return Samples(s.begin() + from, s.begin() + to); }

// Power of one frequency in a block (Goertzel).
double power_at(const Samples& s, double frequency, int rate) {
  const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
  double s1 = 0.0, s2 = 0.0;
  for (const auto v : s) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

int sign_changes(const Samples& s) {
  int changes = 0;
  int last = 0;
  for (const auto v : s) {
    const int sign = v > 0 ? 1 : v < 0 ? -1 : 0;
    if (sign != 0 && last != 0 && sign != last) ++changes;
    if (sign != 0) last = sign;
  }
  return changes;
}

int peak(const Samples& s) {
  int p = 0;
  for (const auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

TEST(TradeAlertTones, TwoTonesWithASilenceBetweenAtEverySampleRate) {
  for (const int rate : {44100, 48000, 22050}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    ToneOptions options;
    options.sample_rate = rate;
    const Samples pcm = trade_alert_pcm(options);
    const auto ms = [&](int m) { return static_cast<std::size_t>(std::llround(m * rate / 1000.0)); };
    ASSERT_EQ(pcm.size(), ms(500));

    const Samples first = slice(pcm, 0, ms(200));
    const Samples pause = slice(pcm, ms(200), ms(300));
    const Samples second = slice(pcm, ms(300), ms(500));

    // 200 ms of a tone at f changes sign about 2 × f × 0.2 times.
    EXPECT_NEAR(sign_changes(first), 400, 2);
    EXPECT_NEAR(sign_changes(second), 600, 2);
    EXPECT_GT(power_at(first, 1000, rate), 1000 * power_at(first, 1500, rate));
    EXPECT_GT(power_at(second, 1500, rate), 1000 * power_at(second, 1000, rate));

    // The pause is exact silence; each tone sounds over its whole length.
    EXPECT_EQ(peak(pause), 0);
    for (const Samples* tone : {&first, &second}) {
      EXPECT_GT(peak(slice(*tone, ms(5), ms(15))), 15000);
      EXPECT_GT(peak(slice(*tone, tone->size() - ms(15), tone->size() - ms(5))), 15000);
    }
  }
}

TEST(TradeAlertTones, RampsAtBothEndsOfEachToneAndNoClipping) {
  const int rate = 44100;
  const Samples pcm = trade_alert_pcm();
  const int full = static_cast<int>(std::lround(0.5 * 32767));
  EXPECT_LE(peak(pcm), full);
  EXPECT_GE(peak(pcm), full - 50);

  const std::size_t one_ms = rate / 1000;
  struct Edge {
    const char* name;
    std::size_t from;  // first sample of a 1-ms window at a tone's edge
  };
  const Edge edges[] = {
      {"first tone, start", 0},
      {"first tone, end", 8820 - one_ms},
      {"second tone, start", 13230},
      {"second tone, end", 22050 - one_ms},
  };
  for (const auto& e : edges) {
    const Samples window = slice(pcm, e.from, e.from + one_ms);
    // 1 ms into a 5-ms raised-cosine ramp the gain is below 0.1.
    EXPECT_LT(peak(window), full / 8) << e.name;
  }
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm[8819], 0);
  EXPECT_EQ(pcm[13230], 0);
  EXPECT_EQ(pcm[22049], 0);
  // Rising: each millisecond of the ramp louder than the one before.
  int last = -1;
  for (std::size_t m = 0; m < 5; ++m) {
    const int p = peak(slice(pcm, m * one_ms, (m + 1) * one_ms));
    EXPECT_GT(p, last) << m << " ms";
    last = p;
  }
}

TEST(TradeAlertTones, RefusesWhatCannotBeSynthesised) {
  struct Case {
    const char* name;
    std::vector<ToneSegment> segments;
    ToneOptions options;
  };
  const Case cases[] = {
      {"no sample rate", {{1000, 0.1}}, {0, 0.5, 0.005}},
      {"amplitude above full scale", {{1000, 0.1}}, {44100, 1.5, 0.005}},
      {"amplitude NaN", {{1000, 0.1}}, {44100, std::nan(""), 0.005}},
      {"negative length", {{1000, -0.1}}, {}},
      {"negative frequency", {{-5, 0.1}}, {}},
      {"endless", {{1000, INFINITY}}, {}},
  };
  for (const auto& c : cases) EXPECT_THROW(synthesize(c.segments, c.options), std::invalid_argument) << c.name;
  // A tone shorter than two ramps ramps over its half each way and still
  // starts and ends at zero.
  const Samples short_tone = synthesize({{1000, 0.002}});
  ASSERT_EQ(short_tone.size(), 88u);
  EXPECT_EQ(short_tone.front(), 0);
  EXPECT_EQ(short_tone.back(), 0);
}

}  // namespace
}  // namespace orvane::platform
