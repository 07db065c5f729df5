/*
 * Formats UTC stamps and duplicates program output to a console sink and an append-only file.
 * Construction saves the current standard output sink and opens the file, enter() installs the
 * logger for both streams, and exit() undoes that before closing. Writes in between go through one
 * mutex, which also guards the flag for an unfinished progress line.
 */
#include "infrastructure/tee_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace orvane {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string ts_iso(std::optional<double> t) {
  const double secs = t ? *t : now_seconds();
  // Floor rather than truncation, so -0.5 falls in the second before the epoch, 23:59:59.
  const auto whole = static_cast<std::time_t>(std::floor(secs));
  std::tm tm{};
  ::gmtime_r(&whole, &tm);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

TeeLogger::TeeLogger(std::string filepath) : terminal_(&out()), filepath_(std::move(filepath)) {
  const auto parent = std::filesystem::path(filepath_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  fd_ = ::open(filepath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + filepath_);
}

TeeLogger::~TeeLogger() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller holds mutex_. The loop resumes after short writes and interrupted calls.
void TeeLogger::write_file(std::string_view text) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "log file is closed");
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write log file " + filepath_);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void TeeLogger::write(std::string_view message) {
  if (message.empty()) return;
  std::lock_guard lock(mutex_);
  // After "\r50%", a write of "done" first ends the line, while "\n" or text starting with '\r'
  // goes out as it is.
  if (last_was_cr_ && message != "\n" && message.front() != '\r') {
    if (terminal_) terminal_->write("\n");
    write_file("\n");
  }
  const bool has_cr = message.find('\r') != std::string_view::npos;
  if (has_cr && message.back() != '\n')
    last_was_cr_ = true;
  else if (message.find('\n') != std::string_view::npos)
    last_was_cr_ = false;
  // The console comes first, so it still gets the message when the file write throws.
  if (terminal_) terminal_->write(message);
  // Each write goes straight to the file descriptor: nothing is held back, so
  // the file is flushed after every write.
  write_file(message);
}

void TeeLogger::flush() {
  std::lock_guard lock(mutex_);
  if (terminal_) terminal_->flush();
  // The file has no buffer of ours: every write already reached it.
}

TeeLogger& TeeLogger::enter() {
  set_out(*this);
  set_err(*this);
  return *this;
}

void TeeLogger::exit() {
  // Sinks are switched back before the descriptor goes, so later prints do not reach a closed
  // file.
  if (terminal_) {
    set_out(*terminal_);
    set_err(*terminal_);
  } else {
    set_out(console_out());
    set_err(console_err());
  }
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before the close, so that neither the destructor nor a second exit() closes the same
    // descriptor number again.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot close log file " + filepath_);
  }
}

}  // namespace orvane
