#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/unique_fd.hpp"

namespace orvane::platform {
namespace {

using Kind = SharedMemoryError::Kind;

constexpr mode_t kMode = 0600;
// "<name>.lock" must stay within the file-name limit of the shm folder.
constexpr std::size_t kMaxNameLength = 200;
constexpr const char* kLockSuffix = ".lock";

// The name as the user gave it, for messages: no leading '/'.
std::string shown(const std::string& posix_name) { return posix_name.substr(1); }

[[noreturn]] void fail(const std::string& step, const std::string& posix_name, int error_number) {
  throw SharedMemoryError(Kind::system,
                          step + " " + shown(posix_name) + ": " + std::generic_category().message(error_number),
                          error_number);
}

// "riz_ezo_shm_v1" and "/riz_ezo_shm_v1" both name "/riz_ezo_shm_v1".
std::string posix_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name.size() > kMaxNameLength || name.find('/') != std::string_view::npos || name == "." ||
      name == "..")
    throw SharedMemoryError(Kind::invalid_name, "invalid shared memory name \"" + std::string(name) + "\"", EINVAL);
  return "/" + std::string(name);
}

int flock_retry(int fd, int operation) {
  int r;
  do r = ::flock(fd, operation);
  while (r != 0 && errno == EINTR);
  return r;
}

struct stat stat_of(int fd, const std::string& posix_name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("fstat", posix_name, errno);
  return st;
}

// Refuses an object that another user could have placed under our name.
struct stat owned_stat(int fd, const std::string& posix_name) {
  const struct stat st = stat_of(fd, posix_name);
  if (st.st_uid != ::geteuid())
    throw SharedMemoryError(Kind::foreign_owner,
                            shown(posix_name) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")",
                            EPERM);
  return st;
}

// Whether the name designates the object `st` describes right now.
bool designates(const std::string& posix_name, const struct stat& st) {
  UniqueFd fd(::shm_open(posix_name.c_str(), O_RDONLY, 0));
  if (!fd) return false;
  struct stat now {};
  return ::fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool name_exists(const std::string& posix_name) {
  UniqueFd fd(::shm_open(posix_name.c_str(), O_RDONLY, 0));
  return fd || errno != ENOENT;
}

// An exclusive flock on "<name>.lock", held for the length of one step on
// the name. See the header for why.
class CreationLock {
 public:
  explicit CreationLock(const std::string& block_name) : lock_name_(block_name + kLockSuffix) {
    // A holder may remove the lock object while we wait on it; then the name
    // designates a newer object (or none) and we go again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      UniqueFd fd(::shm_open(lock_name_.c_str(), O_RDONLY | O_CREAT, kMode));
      if (!fd) fail("shm_open", lock_name_, errno);
      const struct stat st = owned_stat(fd.get(), lock_name_);
      if ((st.st_mode & 07777) != kMode && ::fchmod(fd.get(), kMode) != 0) fail("fchmod", lock_name_, errno);
      if (flock_retry(fd.get(), LOCK_EX) != 0) fail("flock", lock_name_, errno);
      if (designates(lock_name_, st)) {
        fd_ = fd.release();
        return;
      }
    }
    throw SharedMemoryError(Kind::system, "lock " + shown(lock_name_) + " keeps changing", EAGAIN);
  }
  ~CreationLock() { ::close(fd_); }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

  // The step leaves no block under the name: the lock object goes too,
  // removed while still locked so that waiters notice.
  void remove_object() { ::shm_unlink(lock_name_.c_str()); }

 private:
  std::string lock_name_;
  int fd_ = -1;
};

// Removes a stale block name; the caller holds the creation lock.
void remove_name(const std::string& posix_name) {
  if (::shm_unlink(posix_name.c_str()) != 0 && errno != ENOENT) fail("shm_unlink", posix_name, errno);
}

void* map(int fd, std::size_t size, SharedMemory::Access access, const std::string& posix_name) {
  const int prot = access == SharedMemory::Access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) fail("mmap", posix_name, errno);
  return base;
}

}  // namespace

SharedMemory::SharedMemory(std::string name, int fd, void* base, std::size_t size, Access access)
    : name_(std::move(name)), fd_(fd), base_(base), size_(size), access_(access), owner_pid_(::getpid()) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      access_(other.access_),
      owner_pid_(other.owner_pid_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    try {
      close();
    } catch (...) {
    }
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    access_ = other.access_;
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  try {
    close();
  } catch (...) {
  }
}

SharedMemory SharedMemory::create(std::string_view name, std::size_t size) {
  const std::string pname = posix_name(name);
  if (size == 0) throw SharedMemoryError(Kind::system, "cannot create " + shown(pname) + " with size 0", EINVAL);
  CreationLock lock(pname);
  // Two rounds are enough: a stale name is removed in the first. A third
  // means something outside this rule keeps making the name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode));
    if (fd) {
      try {
        // Exactly 0600 whatever the umask, so every side of this user can
        // open it read-write and nobody else can.
        if (::fchmod(fd.get(), kMode) != 0) fail("fchmod", pname, errno);
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fail("ftruncate", pname, errno);
        if (flock_retry(fd.get(), LOCK_SH | LOCK_NB) != 0) fail("flock", pname, errno);
        void* base = map(fd.get(), size, Access::read_write, pname);
        return SharedMemory(pname, fd.release(), base, size, Access::read_write);
      } catch (...) {
        ::shm_unlink(pname.c_str());
        lock.remove_object();
        throw;
      }
    }
    if (errno != EEXIST) fail("shm_open", pname, errno);

    UniqueFd existing(::shm_open(pname.c_str(), O_RDONLY, 0));
    if (!existing) {
      if (errno == ENOENT) continue;
      fail("shm_open", pname, errno);
    }
    owned_stat(existing.get(), pname);
    if (flock_retry(existing.get(), LOCK_EX | LOCK_NB) == 0) {
      remove_name(pname);
      continue;
    }
    if (errno != EWOULDBLOCK) fail("flock", pname, errno);
    throw SharedMemoryError(Kind::exists, shown(pname) + " exists", EEXIST);
  }
  throw SharedMemoryError(Kind::system, "cannot create " + shown(pname) + ": the name keeps reappearing", EEXIST);
}

std::optional<SharedMemory> SharedMemory::open(std::string_view name, Access access) {
  const std::string pname = posix_name(name);
  CreationLock lock(pname);
  UniqueFd fd(::shm_open(pname.c_str(), access == Access::read_write ? O_RDWR : O_RDONLY, 0));
  if (!fd) {
    if (errno != ENOENT) fail("shm_open", pname, errno);
    lock.remove_object();
    return std::nullopt;
  }
  const struct stat st = owned_stat(fd.get(), pname);
  if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    remove_name(pname);
    lock.remove_object();
    return std::nullopt;
  }
  if (errno != EWOULDBLOCK) fail("flock", pname, errno);
  // Only shared locks are held outside the creation lock, so this succeeds.
  if (flock_retry(fd.get(), LOCK_SH | LOCK_NB) != 0) fail("flock", pname, errno);
  if (st.st_size <= 0) throw SharedMemoryError(Kind::system, shown(pname) + " has no size", EINVAL);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* base = map(fd.get(), size, access, pname);
  return SharedMemory(pname, fd.release(), base, size, access);
}

void SharedMemory::release() noexcept {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
  base_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

void SharedMemory::close() {
  if (fd_ < 0) return;
  if (owner_pid_ != ::getpid()) {
    // A forked child's copy: the open file (and its flock) is the parent's.
    release();
    return;
  }
  const std::string pname = name_;
  const int fd = fd_;
  void* base = base_;
  const std::size_t size = size_;
  base_ = nullptr;
  size_ = 0;
  fd_ = -1;
  // Our own descriptor closes whatever fails, but only after the judging is
  // done: a holder that dropped its flock outside the creation lock could let
  // another closing holder think it is not the last one.
  UniqueFd guard(fd);
  const int unmapped = base ? ::munmap(base, size) : 0;
  const int unmap_errno = errno;
  {
    CreationLock lock(pname);
    const struct stat st = stat_of(fd, pname);
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
      // The last holder: the block ends with us, and so does its name.
      if (designates(pname, st)) remove_name(pname);
      if (!name_exists(pname)) lock.remove_object();
    } else if (errno != EWOULDBLOCK) {
      fail("flock", pname, errno);
    }
    ::close(guard.release());
  }
  if (unmapped != 0) fail("munmap", pname, unmap_errno);
}

bool block_is_held(std::string_view name) {
  const std::string pname = posix_name(name);
  CreationLock lock(pname);
  UniqueFd fd(::shm_open(pname.c_str(), O_RDONLY, 0));
  if (!fd) {
    if (errno != ENOENT) fail("shm_open", pname, errno);
    lock.remove_object();
    return false;
  }
  owned_stat(fd.get(), pname);
  if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    remove_name(pname);
    lock.remove_object();
    return false;
  }
  if (errno != EWOULDBLOCK) fail("flock", pname, errno);
  return true;
}

bool held_block_exists(std::string_view name) noexcept {
  try {
    return block_is_held(name);
  } catch (...) {
    return false;
  }
}

}  // namespace orvane::platform
