/*
 * Plays samples by letting the audio sink pull them from a memory buffer while a local event loop
 * waits. The loop ends in one of three ways: the sink runs dry, the sink stops, or a timer set
 * past the sound's length fires. The handlers leave their result in two locals, which are read
 * once the loop has ended.
 */
#include "platform/desktop/tone_player.hpp"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMediaDevices>
#include <QTimer>

namespace orvane::platform {
namespace {

std::string error_text(const char* when, QAudio::Error e) {
  return "audio output error " + std::to_string(static_cast<int>(e)) + " " + when;
}

}  // namespace

void TonePlayer::warm_up() {
  if (QCoreApplication::instance()) (void)QMediaDevices::defaultAudioOutput();
}

std::optional<std::string> TonePlayer::play(const std::vector<std::int16_t>& samples, int sample_rate,
                                            std::chrono::milliseconds slack) {
  if (!QCoreApplication::instance()) return "no application object";
  if (samples.empty()) return std::nullopt;
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return "no audio output device";
  QAudioFormat format;
  format.setSampleRate(sample_rate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(format)) {
    return "the audio output does not take 16-bit mono at " + std::to_string(sample_rate) + " Hz";
  }

  QByteArray bytes(reinterpret_cast<const char*>(samples.data()),
                   static_cast<qsizetype>(samples.size() * sizeof(std::int16_t)));
  // The buffer reads from bytes and the sink from the buffer, so both are declared before the sink
  // and outlive it.
  QBuffer source(&bytes);
  source.open(QIODevice::ReadOnly);
  QAudioSink sink(device, format);
  QEventLoop loop;
  std::optional<std::string> failure;
  // Idle: the buffer ran dry, everything played. Stopped: the device gave up.
  QObject::connect(&sink, &QAudioSink::stateChanged, &loop, [&](QAudio::State state) {
    if (state == QAudio::IdleState) {
      loop.quit();
    } else if (state == QAudio::StoppedState) {
      // An underrun is what running out of samples looks like, so it does not count as a failure.
      if (sink.error() != QAudio::NoError && sink.error() != QAudio::UnderrunError)
        failure = error_text("while playing", sink.error());
      loop.quit();
    }
  });
  sink.start(&source);
  // Checked directly because a quit() issued before exec() has no effect: a failure during start
  // would otherwise wait for the timer.
  if (sink.error() != QAudio::NoError) return error_text("at start", sink.error());
  if (sink.state() == QAudio::StoppedState) return "audio output stopped at start";

  // 24000 samples at 48000 Hz last 500 ms. The count is widened before multiplying so that long
  // sounds do not overflow.
  const auto length = std::chrono::milliseconds(static_cast<long long>(samples.size()) * 1000 / sample_rate);
  bool stalled = false;
  QTimer::singleShot(length + slack, &loop, [&] {
    stalled = true;
    loop.quit();
  });
  loop.exec();
  // Stopping changes the sink's state, so the handler is detached first and cannot record a late
  // failure.
  QObject::disconnect(&sink, nullptr, &loop, nullptr);
  sink.stop();
  if (stalled) return "audio output stalled";
  return failure;
}

}  // namespace orvane::platform
