/*
 * Moves and release() leave -1 behind, and reset(), shared by the destructor and move assignment,
 * skips negatives, so ownership passes without a double close.
 */
#pragma once
// An owned file descriptor, closed with its owner.

#include <unistd.h>

#include <utility>

namespace orvane::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // The caller must close the result; the destructor no longer will.
  int release() { return std::exchange(fd_, -1); }
  // Pass a descriptor other than the held one, which is closed first.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace orvane::platform
