#pragma once
// Worker processes: the control panel starts its workers from its own
// executable and stops them without notice.
//
// A worker starts clean, whatever the window holds at that moment: its own
// session (a Ctrl+C in the launching terminal never reaches it), default
// signal dispositions and an empty signal mask, standard input at end of
// input, standard output and standard error inherited, the environment
// exactly as given, and no descriptor but 0-2 and, for the trader, its log
// channel at descriptor 3. posix_spawn closes the rest in the child
// (closefrom), so a descriptor the window opened without close-on-exec
// never leaks into a worker.
//
// A stop is SIGKILL: it ends a worker at once, without its orderly shutdown.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

struct SpawnRequest {
  // Empty: this program's own executable (/proc/self/exe).
  std::filesystem::path executable;
  // argv[1..]; argv[0] is the executable's path.
  std::vector<std::string> args;
  // "NAME=value" texts, used as they are: nothing of this process's
  // environment is added.
  std::vector<std::string> environment;
  // Empty: the caller's working directory.
  std::filesystem::path working_directory;
  // >= 0: this descriptor becomes descriptor 3 in the child (the trader's
  // log channel); the caller closes its own copy after the spawn.
  int channel_fd = -1;
};

// The descriptor a worker finds its log channel at.
inline constexpr int kChannelFdInChild = 3;

// One started process, owned by one thread (not safe for concurrent calls).
// Never signals a pid it has already reaped: once the end is seen, every
// call is a harmless no-op. The destructor never kills; it reaps the child
// when that has already ended.
class ChildProcess {
 public:
  // Nothing started: alive() is false, every call is a no-op.
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Throws std::system_error naming the executable (and the working
  // directory) when the process cannot be started: a missing or
  // non-executable file, a missing working directory, no resources.
  static ChildProcess spawn(const SpawnRequest& request);

  // -1 when nothing was started.
  pid_t pid() const { return pid_; }

  // True while the process runs; reaps it once it has ended.
  bool alive();

  // SIGKILL. A stop ends a worker at once, without its orderly shutdown
  // (SIGTERM would start the trader's). Does not wait: see wait_for.
  void terminate();
  // SIGKILL as well: the second step of a stop that did not end the
  // process in time.
  void kill();

  // Waits until the process has ended and reaps it; true then, false when
  // `limit` passed first. True at once for an ended or never-started one.
  bool wait_for(std::chrono::milliseconds limit);

  // After the end: the exit code of a process that exited, or the signal
  // that ended it. Empty while running (or when unknown).
  std::optional<int> exit_status() const;
  std::optional<int> end_signal() const;

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void send_kill();
  bool reap(bool block);
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 where the kernel has no pidfd_open
  bool ended_ = false;
  std::optional<int> wait_status_;
};

}  // namespace orvane::platform
