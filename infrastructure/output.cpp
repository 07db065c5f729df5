#include "infrastructure/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace orvane {

void ConsoleSink::write(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The console sinks and the stream buffers are never destroyed: the
// standard streams flush through them up to the process's very end, after
// every static destructor (a shared library's stream cleanup included).
ConsoleSink& console_out() {
  static ConsoleSink* sink = new ConsoleSink(1);
  return *sink;
}

ConsoleSink& console_err() {
  static ConsoleSink* sink = new ConsoleSink(2);
  return *sink;
}

namespace {

std::atomic<OutputSink*>& out_slot() {
  static std::atomic<OutputSink*> slot{&console_out()};
  return slot;
}

std::atomic<OutputSink*>& err_slot() {
  static std::atomic<OutputSink*> slot{&console_err()};
  return slot;
}

// Unbuffered: every insertion into the stream reaches the sink as one write.
class ForwardingBuf final : public std::streambuf {
 public:
  explicit ForwardingBuf(std::atomic<OutputSink*>& slot) : slot_(slot) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > 0) slot_.load()->write(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      const char c = traits_type::to_char_type(ch);
      slot_.load()->write(std::string_view(&c, 1));
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    slot_.load()->flush();
    return 0;
  }

 private:
  std::atomic<OutputSink*>& slot_;
};

}  // namespace

OutputSink& out() { return *out_slot().load(); }
OutputSink& err() { return *err_slot().load(); }
void set_out(OutputSink& sink) { out_slot().store(&sink); }
void set_err(OutputSink& sink) { err_slot().store(&sink); }

void route_std_streams() {
  static ForwardingBuf* out_buf = new ForwardingBuf(out_slot());
  static ForwardingBuf* err_buf = new ForwardingBuf(err_slot());
  std::cout.rdbuf(out_buf);
  std::cerr.rdbuf(err_buf);
  std::clog.rdbuf(err_buf);
}

namespace {
// Keeps the text and the line end of one print together when several threads
// print; recursive so that a sink which itself prints cannot deadlock.
std::recursive_mutex& print_mutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace

void print(std::string_view line) {
  std::lock_guard lock(print_mutex());
  OutputSink& sink = out();
  sink.write(line);
  sink.write("\n");
}

void print_err(std::string_view line) {
  std::lock_guard lock(print_mutex());
  OutputSink& sink = err();
  sink.write(line);
  sink.write("\n");
}

}  // namespace orvane
