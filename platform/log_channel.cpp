#include "platform/log_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace orvane::platform {
namespace {

std::uint32_t load_le32(const char* p) {
  const auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Once the reader has gone, a write raises SIGPIPE at the writing thread.
// The writer's thread blocks it, so the process lives on whatever its own
// disposition is, and takes the pending signal away again after an EPIPE.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discard_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot create the log channel");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void append_frame(std::string& out, std::string_view item) {
  const auto n = static_cast<std::uint32_t>(item.size());
  const char header[kFrameHeaderBytes] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                                          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  out.append(header, kFrameHeaderBytes);
  out.append(item);
}

// ---- FrameWriter --------------------------------------------------------------------

FrameWriter::FrameWriter(int fd, std::size_t queue_bytes, std::chrono::milliseconds close_wait)
    : fd_(fd), limit_(queue_bytes), close_wait_(close_wait) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
    throw std::system_error(errno, std::generic_category(), "log channel descriptor " + std::to_string(fd) + " is not usable");
  thread_ = std::thread([this] { run(); });
}

FrameWriter::~FrameWriter() {
  flush(close_wait_);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(fd_);
}

void FrameWriter::put_nowait(std::string_view item) noexcept {
  const std::size_t need = kFrameHeaderBytes + item.size();
  try {
    {
      std::lock_guard lock(mutex_);
      if (gone_ || stop_ || need > limit_ - std::min(bytes_, limit_)) {
        ++dropped_;
        return;
      }
      queue_.emplace_back(item);
      bytes_ += need;
    }
    wake_.notify_one();
  } catch (...) {
    // No memory for the item: it is lost, the trader goes on.
    ++dropped_;
  }
}

bool FrameWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  written_.wait_for(lock, limit, [this] { return bytes_ == 0 || gone_; });
  return bytes_ == 0 && !gone_;
}

void FrameWriter::run() {
  block_sigpipe();
  std::deque<std::string> items;
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      items.swap(queue_);
    }
    // Everything queued goes out as one buffer, built and written without
    // the queue's lock: few writes, and put_nowait never waits on them.
    std::size_t batch_bytes = 0;
    for (const auto& item : items) batch_bytes += kFrameHeaderBytes + item.size();
    try {
      batch.clear();
      for (const auto& item : items) append_frame(batch, item);
    } catch (...) {
      // No memory for the batch: its items are lost, the channel goes on.
      dropped_ += items.size();
      batch.clear();
    }
    items.clear();
    const bool ok = write_all(batch);
    {
      std::lock_guard lock(mutex_);
      bytes_ -= batch_bytes;
      if (!ok && !stop_) {
        gone_ = true;
        dropped_ += queue_.size();
        queue_.clear();
        bytes_ = 0;
      }
    }
    written_.notify_all();
    if (!ok) return;
  }
}

// Writes all of `data`. False when the reader has gone, or when the
// destructor stops the thread while the reader does not read: the rest is
// abandoned, perhaps in the middle of a frame, which the reader drops.
bool FrameWriter::write_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (stop_) return false;
      // Bounded so that a stop is seen while the pipe stays full.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if (errno == EPIPE) discard_pending_sigpipe();
    return false;
  }
  return true;
}

// ---- Reading ------------------------------------------------------------------------

std::size_t FrameDecoder::feed(std::string_view bytes, const Callback& on_item) {
  if (broken_) return 0;
  buffer_.append(bytes);
  std::size_t at = 0, frames = 0;
  // Frames handed out stay consumed even when `on_item` throws.
  struct Consume {
    std::string& buffer;
    std::size_t& at;
    ~Consume() { buffer.erase(0, std::exchange(at, 0)); }
  } consume{buffer_, at};
  while (buffer_.size() - at >= kFrameHeaderBytes) {
    const std::size_t length = load_le32(buffer_.data() + at);
    if (length > max_frame_) {
      broken_ = true;
      at = 0;
      std::string().swap(buffer_);
      return frames;
    }
    if (buffer_.size() - at - kFrameHeaderBytes < length) break;
    std::string item = buffer_.substr(at + kFrameHeaderBytes, length);
    at += kFrameHeaderBytes + length;
    ++frames;
    on_item(std::move(item));
  }
  buffer_.erase(0, std::exchange(at, 0));
  // Room for the whole of a frame begun, not a reallocation per read.
  if (buffer_.size() >= kFrameHeaderBytes) buffer_.reserve(kFrameHeaderBytes + load_le32(buffer_.data()));
  return frames;
}

DrainResult drain_frames(int fd, const FrameDecoder::Callback& on_item, std::size_t max_frame) {
  FrameDecoder decoder(max_frame);
  DrainResult result;
  std::vector<char> buffer(std::size_t{64} << 10);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      result.frames += decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_item);
      if (decoder.broken()) {
        result.broken = true;
        return result;
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    result.error = errno;
    break;
  }
  result.cut_off = decoder.pending() > 0;
  return result;
}

}  // namespace orvane::platform
