#include "platform/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"

namespace orvane::platform {
namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::system_error spawn_error(int code, const std::string& exe, const std::filesystem::path& dir) {
  std::string what = "cannot start " + exe;
  if (!dir.empty()) what += " in " + dir.string();
  return std::system_error(code, std::generic_category(), what);
}

// posix_spawn's attribute and action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
  // Exec'ing /proc/self/exe runs this very program even when its file has
  // been moved or replaced since it started; argv[0] still shows its path.
  const bool own = request.executable.empty();
  const std::string exe = own ? kSelfExecutableLink : std::filesystem::absolute(request.executable).string();
  std::string argv0 = exe;
  if (own) {
    try {
      argv0 = executable_path().string();
    } catch (const std::system_error&) {
      // argv[0] stays the link's own name.
    }
  }

  const int channel = request.channel_fd;
  if (channel >= 0 && ::fcntl(channel, F_GETFD) < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot start " + exe + ": log channel descriptor " + std::to_string(channel) + " is not open");

  // Everything the child needs is built here: posix_spawn copies nothing.
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  std::vector<std::string> args = request.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) throw spawn_error(rc, exe, request.working_directory);
  s.attr_ok = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) throw spawn_error(rc, exe, request.working_directory);
  s.actions_ok = true;

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  // The channel first: should it sit at 0-2, the /dev/null open would
  // close it. dup2 onto itself (a channel already at 3) clears its
  // close-on-exec flag.
  if (rc == 0 && channel >= 0) rc = posix_spawn_file_actions_adddup2(&s.actions, channel, kChannelFdInChild);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, channel >= 0 ? kChannelFdInChild + 1 : kChannelFdInChild);
  if (rc == 0 && !request.working_directory.empty())
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.working_directory.c_str());
  if (rc != 0) throw spawn_error(rc, exe, request.working_directory);

  // glibc reports a failure of the child's set-up or of its exec here, as
  // the result: no child is left behind then.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) throw spawn_error(rc, exe, request.working_directory);

  // Our unreaped child cannot be replaced by another process under its pid,
  // so the pidfd taken now refers to it. Without one (an old kernel) the
  // plain pid serves, with the same guarantee until it is reaped.
  const int pidfd = pidfd_open(pid);
  return ChildProcess(pid, pidfd);
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(std::exchange(other.ended_, false)),
      wait_status_(std::exchange(other.wait_status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = std::exchange(other.ended_, false);
    wait_status_ = std::exchange(other.wait_status_, std::nullopt);
  }
  return *this;
}

void ChildProcess::release() noexcept {
  // Never kills: a process that has already ended is reaped so it leaves
  // no zombie; one still running is left as it is.
  if (pid_ > 0 && !ended_) reap(false);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool ChildProcess::reap(bool block) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // r < 0 (ECHILD): something else reaped it; it has ended, how is unknown.
  ended_ = true;
  if (r == pid_) wait_status_ = status;
  return true;
}

bool ChildProcess::alive() {
  if (pid_ <= 0 || ended_) return false;
  return !reap(false);
}

void ChildProcess::send_kill() {
  if (pid_ <= 0 || ended_) return;
  // Errors are of no interest: the process may have ended a moment ago
  // (then it is a zombie still ours, and the signal does nothing).
  if (pidfd_ >= 0)
    pidfd_send_signal(pidfd_, SIGKILL);
  else
    ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() { send_kill(); }

void ChildProcess::kill() { send_kill(); }

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  if (pid_ <= 0 || ended_) return true;
  // A year stands for "no limit" without overflowing the clock.
  const auto deadline = clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365));
  for (;;) {
    if (reap(false)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      // The pidfd turns readable when the process ends.
      pollfd p{pidfd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (r > 0) return reap(true);
      if (r < 0 && errno != EINTR) {
        // Fall back to polling the pid.
        ::close(pidfd_);
        pidfd_ = -1;
      }
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::optional<int> ChildProcess::exit_status() const {
  if (wait_status_ && WIFEXITED(*wait_status_)) return WEXITSTATUS(*wait_status_);
  return std::nullopt;
}

std::optional<int> ChildProcess::end_signal() const {
  if (wait_status_ && WIFSIGNALED(*wait_status_)) return WTERMSIG(*wait_status_);
  return std::nullopt;
}

}  // namespace orvane::platform
