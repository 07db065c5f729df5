#pragma once
// Named shared-memory blocks that live exactly while some process holds them.
//
// The program relies on named blocks that end with their last holder, while
// a POSIX shared-memory name (shm_open) outlives every process that used it.
// The holder rule that bridges the two:
//
//  - Every holder keeps a shared flock on its descriptor of the block for as
//    long as it holds the block. The kernel drops it when the process ends,
//    however it ends (kill -9 included).
//  - A name whose block nobody holds (an exclusive flock on it succeeds) is
//    stale: a killed holder left it. Whichever side finds it (create, open,
//    the probe) removes it, so a stale name never looks alive.
//  - The last holder to close its block removes the name.
//
// Every step that creates, attaches to, judges or removes a name runs under
// the name's creation lock: an exclusive flock on the companion object
// "<name>.lock", taken only for the length of that step (never while data is
// read or written). The lock closes three races:
//  - a creator between creating the name and taking its flock would look
//    stale to a side that opens the name in that moment;
//  - two sides finding one stale name at once: the second would remove the
//    fresh block the first has just created under it;
//  - a side attaching while the last holder leaves would hold a block whose
//    name is already gone, and never see the next writer's block.
// The lock object goes with its block: the step that leaves no block under
// the name removes it while still holding it, and a side that waited on a
// removed lock object sees that the name now designates another object (or
// none) and takes the lock again.
//
// Blocks and lock objects are created with mode 0600; one owned by another
// user is refused. A block is mapped with the size the kernel reports for it
// (fstat), which may differ from the size a caller had in mind.
//
// Descriptors are close-on-exec, so programs started by exec hold nothing. A
// child made by fork without exec shares its parent's descriptors; it may
// close its copies (that unmaps and closes only), but the parent stays the
// holder.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::platform {

class SharedMemoryError : public std::runtime_error {
 public:
  enum class Kind {
    exists,         // create: a held block has this name
    foreign_owner,  // the block or its lock object belongs to another user
    invalid_name,   // empty, too long, or holding a '/' after the first character
    system,         // any other failure of the operating system
  };

  SharedMemoryError(Kind kind, const std::string& what, int error_number = 0)
      : std::runtime_error(what), kind_(kind), error_number_(error_number) {}

  Kind kind() const { return kind_; }
  // errno of the failed call, 0 when none.
  int error_number() const { return error_number_; }

 private:
  Kind kind_;
  int error_number_;
};

// One process's hold on a named block: its descriptor, its flock and its
// mapping. Move-only; the destructor closes (and swallows errors).
class SharedMemory {
 public:
  enum class Access { read_only, read_write };

  // Creates a block of `size` bytes (zero-filled) under `name`, mapped for
  // reading and writing. A stale name is removed first. Throws
  // SharedMemoryError: kind exists when a held block has the name.
  static SharedMemory create(std::string_view name, std::size_t size);

  // Attaches to the held block of `name`. Nothing when no block of that name
  // exists or only a stale one did (which is then removed). Throws
  // SharedMemoryError for anything else (foreign owner, access denied...).
  static std::optional<SharedMemory> open(std::string_view name, Access access = Access::read_write);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // Lets go of the block: unmaps it, and removes the name when this was the
  // last holder. Afterwards the object holds nothing; a second close does
  // nothing. Throws SharedMemoryError when a step fails; the hold is given
  // up even then (a name left behind is then stale, and goes with the next
  // side that finds it).
  void close();

  bool is_open() const { return fd_ >= 0; }
  // The mapping; empty (nullptr, 0) once closed.
  std::byte* data() const { return static_cast<std::byte*>(base_); }
  // The block's real size (fstat), the bound of every access.
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  bool writable() const { return access_ == Access::read_write; }

 private:
  SharedMemory(std::string name, int fd, void* base, std::size_t size, Access access);
  void release() noexcept;

  std::string name_;  // the POSIX name, with its leading '/'
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  Access access_ = Access::read_only;
  pid_t owner_pid_ = 0;  // the process that attached; a forked child only closes its copies
};

// True exactly while some process holds a block of this name that belongs
// to this user. Opens the name and lets go of it at once; a stale name is
// removed on the way. Throws SharedMemoryError when the name cannot be
// judged: another user's block or lock object (foreign_owner), an invalid
// name, any other failure of the system.
bool block_is_held(std::string_view name);

// block_is_held, for sides that only look: a name that cannot be judged
// counts as no held block. Never throws.
bool held_block_exists(std::string_view name) noexcept;

}  // namespace orvane::platform
