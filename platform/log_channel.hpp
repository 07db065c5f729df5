#pragma once
// The trader's log channel: one pipe per trader process, from the trader's
// diagnostics logger to the control panel's log view.
//
// Stream: frames of a little-endian u32 length followed by that many bytes
// of text (one item, possibly empty, possibly several lines). The window
// makes the pipe (both ends close-on-exec), hands the write end to the
// trader as its descriptor 3 and closes its own copy; it then reads the
// read end to the end of the stream, which comes when the trader ends,
// however it ends.
//
// The trader must never wait for the window: FrameWriter::put_nowait puts
// the item into a bounded queue in memory and returns; a thread of the
// writer sends whole frames. When the queue is full the item is lost, and
// once the window has closed its end nothing is sent any more. A trader
// killed in the middle of a frame leaves a cut-off last frame, which the
// reading side drops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.hpp"

namespace orvane::platform {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// A length above this is not a frame of ours: the stream is out of step.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{16} << 20;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec: only the spawn that places the
// write end at descriptor 3 passes it on. Throws std::system_error.
Pipe make_pipe();

// Appends one frame holding `item` to `out`.
void append_frame(std::string& out, std::string_view item);

// The trader's side. Owns the descriptor (made non-blocking here, so the
// writer's thread can give up at the end instead of hanging in a write to a
// window that no longer reads).
class FrameWriter {
 public:
  static constexpr std::size_t kDefaultQueueBytes = std::size_t{4} << 20;
  static constexpr std::chrono::milliseconds kDefaultCloseWait{2000};

  // `queue_bytes` bounds the items waiting and the frames being written,
  // headers included. `close_wait` bounds the flush of the destructor.
  // Throws std::system_error when `fd` is not an open descriptor.
  explicit FrameWriter(int fd, std::size_t queue_bytes = kDefaultQueueBytes,
                       std::chrono::milliseconds close_wait = kDefaultCloseWait);
  // Flushes what is queued (at most `close_wait`), then closes the descriptor.
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Never waits for the reader, never throws: an item that does not fit
  // into the queue, or that comes after the reader has gone, is dropped.
  // Safe from any thread; items of one thread keep their order.
  void put_nowait(std::string_view item) noexcept;

  // Waits until every item queued so far has been written, at most `limit`.
  // False when the limit passed first or the reader has gone.
  bool flush(std::chrono::milliseconds limit);

  // The reader closed its end (EPIPE) or the descriptor failed: every item
  // from then on is dropped.
  bool reader_gone() const noexcept { return gone_.load(); }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  void run();
  bool write_all(std::string_view data);

  int fd_;
  const std::size_t limit_;
  const std::chrono::milliseconds close_wait_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the thread: items or stop
  std::condition_variable written_;  // flush: the queue emptied
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;  // queued plus in flight, as frames
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// The window's side: whole frames out of a byte stream fed in pieces of
// any size. A length above `max_frame` marks the stream broken: nothing
// after it is trusted.
class FrameDecoder {
 public:
  using Callback = std::function<void(std::string)>;

  explicit FrameDecoder(std::size_t max_frame = kMaxFrameBytes) : max_frame_(max_frame) {}

  // Calls `on_item` once per frame that `bytes` completes, in order;
  // returns how many. Does nothing once broken.
  std::size_t feed(std::string_view bytes, const Callback& on_item);

  bool broken() const { return broken_; }
  // Bytes of a frame begun and not complete: at the end of the stream,
  // a cut-off frame.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::size_t max_frame_;
  std::string buffer_;
  bool broken_ = false;
};

struct DrainResult {
  std::size_t frames = 0;  // items delivered
  bool cut_off = false;    // the stream ended inside a frame, which was dropped
  bool broken = false;     // a frame length above the cap: reading stopped there
  int error = 0;           // errno of a failed read, 0 at the end of the stream
};

// Reads `fd` (not owned; blocking or not) to the end of the stream and calls
// `on_item` once per whole frame, on the calling thread. Stops early at a
// broken stream; the caller then closes `fd`, so the writer sees its reader
// gone. An exception of `on_item` reaches the caller.
DrainResult drain_frames(int fd, const FrameDecoder::Callback& on_item, std::size_t max_frame = kMaxFrameBytes);

}  // namespace orvane::platform
