#pragma once
// Spawning real processes in tests with their output captured.
//
// A spawned process inherits standard output and standard error. To catch
// what it prints, the test process points its own descriptors 1 and 2 at a
// file for the moment of the spawn and then takes them back (the tests are
// single-threaded at that moment). Its descriptor 0 meanwhile is a pipe
// holding a line, which a child would read if it inherited it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/worker_process.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::test {

inline platform::ChildProcess spawn_with_output(const platform::SpawnRequest& request,
                                                const std::filesystem::path& output) {
  const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error("cannot open " + output.string());
  std::fflush(stdout);
  std::fflush(stderr);
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  (void)!::write(input[1], "the test's own input\n", 21);
  ::close(input[1]);
  const int saved_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  const int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(input[0]);
  ::close(file);
  const auto restore = [&] {
    for (auto [saved, fd] : {std::pair{saved_in, STDIN_FILENO}, {saved_out, STDOUT_FILENO}, {saved_err, STDERR_FILENO}}) {
      if (saved >= 0) {
        ::dup2(saved, fd);
        ::close(saved);
      } else {
        ::close(fd);
      }
    }
  };
  try {
    platform::ChildProcess child = platform::ChildProcess::spawn(request);
    restore();
    return child;
  } catch (...) {
    restore();
    throw;
  }
}

struct Finished {
  std::optional<int> status;  // exit status; empty when killed or still running at the limit
  std::string output;         // standard output and standard error together
};

// Runs `request` to its end (killed after `limit`, which a passing test never
// reaches) and returns what it printed.
inline Finished run_to_end(const platform::SpawnRequest& request, const std::filesystem::path& output,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  platform::ChildProcess child = spawn_with_output(request, output);
  if (!child.wait_for(limit)) {
    child.kill();
    child.wait_for(std::chrono::seconds(5));
  }
  return Finished{child.exit_status(), read_text(output)};
}

}  // namespace orvane::test
