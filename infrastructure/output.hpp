#pragma once
// The process-wide output sink behind standard output and standard error.
//
// Log lines of the program go through `out()` / `err()`; a logger that stands
// in for standard output (the tee logger, the diagnostics logger) installs
// itself with `set_out`/`set_err`. `std::cout` and `std::cerr` are redirected
// to the same sinks, so anything a library prints follows the logger too.
//
// A line is printed as two writes, the text and then "\n" on its own, so that
// loggers which look at each write (carriage-return progress lines, blank
// writes) see exactly what the program printed.

#include <string>
#include <string_view>

namespace orvane {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() = 0;
};

// The console side of a standard stream (file descriptor 1 or 2). Errors of
// the console (a closed pipe, a full disk) are dropped: nothing the program
// prints may end it.
class ConsoleSink final : public OutputSink {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  void flush() override {}
  int fd() const { return fd_; }

 private:
  int fd_;
};

ConsoleSink& console_out();
ConsoleSink& console_err();

// The current sinks of standard output and standard error. Installing a sink
// does not take ownership: it must outlive its installation.
OutputSink& out();
OutputSink& err();
void set_out(OutputSink& sink);
void set_err(OutputSink& sink);

// Routes std::cout and std::cerr through `out()` and `err()`. Idempotent.
void route_std_streams();

// print(x): the text, then "\n", as two writes to standard output.
void print(std::string_view line);
void print_err(std::string_view line);

}  // namespace orvane
