#pragma once
// UTC log stamps and the tee logger of the recorder process.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/output.hpp"

namespace orvane {

// Seconds since the Unix epoch, from the wall clock.
double now_seconds();

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the fraction of a second is dropped.
std::string ts_iso(std::optional<double> t = std::nullopt);

// Stands in for standard output and standard error: copies every write to
// the console sink that was standard output when it was made, and appends it
// to a log file flushed after every write. A pending carriage-return progress
// line is ended before ordinary output so the file stays readable.
class TeeLogger final : public OutputSink {
 public:
  // Creates the file's folder (with parents) and opens the file for
  // appending. Throws std::system_error when either fails.
  explicit TeeLogger(std::string filepath);
  ~TeeLogger() override;
  TeeLogger(const TeeLogger&) = delete;
  TeeLogger& operator=(const TeeLogger&) = delete;

  // Errors of the log file reach the caller; the console's are dropped.
  void write(std::string_view message) override;
  void flush() override;

  // Scope entry: this logger becomes standard output and standard error.
  TeeLogger& enter();
  // Scope exit: the saved console becomes standard output and standard error
  // again, then the log file is closed.
  void exit();

  const std::string& filepath() const { return filepath_; }
  bool last_was_cr() const {
    std::lock_guard lock(mutex_);
    return last_was_cr_;
  }

 private:
  void write_file(std::string_view text);

  OutputSink* terminal_;
  std::string filepath_;
  int fd_ = -1;
  bool last_was_cr_ = false;
  // One whole write (flag test, update and both copies) never interleaves
  // with another thread's.
  mutable std::mutex mutex_;
};

// Scope guard over enter/exit.
class TeeScope {
 public:
  explicit TeeScope(TeeLogger& logger) : logger_(logger.enter()) {}
  ~TeeScope() {
    try {
      logger_.exit();
    } catch (...) {
      // A failed close of the log file must not end the process here.
    }
  }
  TeeScope(const TeeScope&) = delete;
  TeeScope& operator=(const TeeScope&) = delete;

 private:
  TeeLogger& logger_;
};

}  // namespace orvane
