#pragma once
// Shared-memory names for tests: unique to the test process, so parallel
// CTest runs never meet, and removed at the end whatever a failed test left.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::test {

struct ScopedShmName {
  std::string name;
  explicit ScopedShmName(const std::string& tag) {
    static int serial = 0;
    name = "orvane_test_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(++serial);
  }
  ~ScopedShmName() {
    ::shm_unlink(("/" + name).c_str());
    ::shm_unlink(("/" + name + ".lock").c_str());
  }
  ScopedShmName(const ScopedShmName&) = delete;
  ScopedShmName& operator=(const ScopedShmName&) = delete;
  std::string lock() const { return name + ".lock"; }
};

// Whether a POSIX shared-memory object of this name exists, held or not.
inline bool shm_object_exists(const std::string& name) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return errno != ENOENT;
  ::close(fd);
  return true;
}

// Its permission bits; 0 when it cannot be opened.
inline mode_t shm_object_mode(const std::string& name) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return st.st_mode & 07777;
}

}  // namespace orvane::test
