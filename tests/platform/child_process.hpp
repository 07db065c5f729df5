#pragma once
// A forked copy of the test process that runs one body, for tests that need
// real separate processes (shared-memory holders that exit or get killed).
//
// Parent and child talk through two pipes: the child tells the parent where
// it is (`tell`), the parent lets it go on (`go`). Checks made in the child
// are sent back as text and come out of join(). The child ends with _exit,
// so nothing of the parent's (gtest, static objects) runs twice.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::test {

class ChildProcess {
 public:
  class Link {
   public:
    // A byte to the parent.
    void tell(char c) { (void)!::write(to_parent_, &c, 1); }
    // The parent's next byte; 0 when the parent closed its end.
    char await() {
      char c = 0;
      return ::read(from_parent_, &c, 1) == 1 ? c : 0;
    }
    // Records a failed expectation; the child then exits with status 1.
    void check(bool ok, const std::string& what) {
      if (ok) return;
      failed_ = true;
      const std::string line = what + "\n";
      (void)!::write(failures_, line.data(), line.size());
    }
    // Ends the child at once, like a process that never lets go of anything
    // itself: the kernel closes its descriptors.
    [[noreturn]] void exit_now() { ::_exit(failed_ ? 1 : 0); }

   private:
    friend class ChildProcess;
    int to_parent_ = -1;
    int from_parent_ = -1;
    int failures_ = -1;
    bool failed_ = false;
  };

  struct Outcome {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string failures;
  };

  explicit ChildProcess(const std::function<void(Link&)>& body) {
    int up[2], down[2], fail[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0 || ::pipe(fail) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::close(fail[0]);
      Link link;
      link.to_parent_ = up[1];
      link.from_parent_ = down[0];
      link.failures_ = fail[1];
      try {
        body(link);
      } catch (const std::exception& e) {
        link.check(false, std::string("exception: ") + e.what());
      } catch (...) {
        link.check(false, "unknown exception");
      }
      link.exit_now();
    }
    ::close(up[1]);
    ::close(down[0]);
    ::close(fail[1]);
    from_child_ = up[0];
    to_child_ = down[1];
    failures_ = fail[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) kill();
    ::close(from_child_);
    ::close(to_child_);
    ::close(failures_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next byte; nothing when it ended without one. The wait is
  // bounded so a broken test fails instead of hanging.
  std::optional<char> heard(int limit_ms = 10000) {
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return std::nullopt;
    char c;
    if (::read(from_child_, &c, 1) != 1) return std::nullopt;
    return c;
  }

  void go(char c = 'g') { (void)!::write(to_child_, &c, 1); }

  Outcome join() {
    Outcome o;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    char buf[512];
    for (ssize_t n; (n = ::read(failures_, buf, sizeof buf)) > 0;) o.failures.append(buf, static_cast<size_t>(n));
    return o;
  }

  // kill -9, then join.
  Outcome kill() {
    ::kill(pid_, SIGKILL);
    return join();
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int from_child_ = -1;
  int to_child_ = -1;
  int failures_ = -1;
};

}  // namespace orvane::test
