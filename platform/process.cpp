/*
 * Locates the program through its /proc link and sets how the process handles SIGPIPE and ends.
 */
#include "platform/process.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

namespace orvane::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(kSelfExecutableLink, ec);
  if (ec) throw std::system_error(ec, "cannot locate the running executable");
  return p;
}

std::filesystem::path app_dir() { return executable_path().parent_path(); }

void ignore_sigpipe() {
  struct sigaction sa {};
  // Process-wide, and kept across exec: programs started later inherit it.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void exit_now(int status) {
  // _exit skips stdio's own flush, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace orvane::platform
