/*
 * Replaces files whole, by filling a temporary file beside the target and renaming it over, and
 * reads files whole into memory. Failures are thrown as std::system_error with the errno value and
 * the step or path concerned. A missing file is kept apart from other read failures, so a caller
 * can choose between an empty optional and an exception.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace orvane {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, what);
    }
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
    // remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::string target = path.string();
  const std::string temp = target + ".tmp";
  // The umask can narrow the mode given here; the fchmod below sets it in full.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "open " + temp);
  try {
    // The mode of a temporary file left by an earlier run is not ours.
    if (::fchmod(fd, mode) != 0) fail(errno, "chmod " + temp);
    write_all(fd, text, "write " + temp);
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail(errno, "sync " + temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    fail(error, "close " + temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail(error, "rename " + temp);
  }
  // The rename itself reaches the disk with the folder's entry; a failure
  // here leaves a complete file either way.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file yields nothing; a refused permission, for one, throws.
    if (errno == ENOENT) return std::nullopt;
    fail(errno, path.string());
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail(error, path.string());
    }
    // Zero bytes mean the end of the file, so an empty file gives an empty string, not an empty
    // optional.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string read_file(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) fail(ENOENT, path.string());
  return std::move(*text);
}

}  // namespace orvane
