// The recorder service in steady state at live rates, in real time:
//
//   bench_recorder_steady [--seconds N] [--warmup N] [--no-prefill]
//
// Runs the fake exchange and the fake streams as programs of their own (4
// symbols, depth20 every 100 ms each, a mark price a second each, ~50 trades
// a second in all), and the recorder service in this process with its real
// defaults but its own block name and a temporary folder. Once the service
// is ready, the collector's frame list and frame queue are filled to 5000
// distinct frames each, as after a long run (the queue, which the recorder
// never takes from, keeps its first 5000 frames; the list holds 4000 to
// 5000 of the newest). Then it measures, over --seconds (30 by default),
// this process's CPU time (every thread: event loop and history pool)
// against the wall time, and its resident memory.
//
// Targets: below 1% of one core; below 60 MB resident with the frame list
// full.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "infrastructure/output.hpp"
#include "market_data/redede.hpp"
#include "tests/support/proc_stats.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

struct Program {
  explicit Program(std::vector<std::string> argv) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    from = ::fdopen(out[0], "r");
  }
  ~Program() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::fclose(from);
  }
  std::string announced(const std::string& prefix) {
    char line[512] = {};
    if (!std::fgets(line, sizeof line, from)) return {};
    const std::string text(line);
    if (text.rfind(prefix, 0) != 0) return {};
    return text.substr(prefix.size(), text.find('\n') - prefix.size());
  }
  pid_t pid;
  std::FILE* from;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30.0;
  double warmup = 5.0;
  bool prefill = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--warmup" && i + 1 < argc) warmup = std::atof(argv[++i]);
    else if (a == "--no-prefill") prefill = false;
    else {
      std::cerr << "usage: bench_recorder_steady [--seconds N] [--warmup N] [--no-prefill]\n";
      return 2;
    }
  }
  route_std_streams();

  test::TempDir work(true);
  test::write_text("velmora.yaml", "symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\n");
  Program rest({FAKE_EXCHANGE_EXE, "--port", "0"});
  Program streams({FAKE_STREAMS_EXE, "--symbols", "BTCUSDT,ETHUSDT,SOLUSDT,BNBUSDT", "--depth-ms", "100", "--mark-ms",
                   "1000", "--trades-per-depth", "1.25"});
  exchange::Endpoints endpoints = exchange::Endpoints::defaults();
  endpoints.fapi_url = rest.announced("fake_exchange listening on ");
  endpoints.fstream_url = streams.announced("fake_streams listening on ");
  if (endpoints.fapi_url.empty() || endpoints.fstream_url.empty()) {
    std::cerr << "the fake exchange or the fake streams did not start\n";
    return 1;
  }
  ::setenv("BINANCE_API_KEY", "fake-api-key-0123456789", 1);
  ::setenv("BINANCE_API_SECRET", "fake-api-secret-0123456789", 1);

  test::NullSink null;
  set_out(null);
  set_err(null);

  boost::asio::io_context ioc;
  redede::ServiceOptions options;
  options.shm_name = "orvane_bench_" + std::to_string(::getpid());
  options.endpoints = endpoints;
  redede::RecorderService service(std::move(options));
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(ioc, service.run(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));

  const auto ready_by = std::chrono::steady_clock::now() + 30s;
  while (!service.ready() && !ended && std::chrono::steady_clock::now() < ready_by) ioc.run_for(100ms);
  if (!service.ready()) {
    set_out(console_out());
    std::cerr << "the recorder did not become ready\n";
    return 1;
  }

  if (prefill) {
    VelmoraDataCollector& c = *service.collector();
    const FramePtr model = c.frames.back();
    while (c.queue.size() < VelmoraDataCollector::QUEUE_CAPACITY) c.queue.push_back(std::make_shared<Frame>(*model));
    while (c.frames.size() < VelmoraDataCollector::FRAMES_LIMIT) c.frames.push_front(std::make_shared<Frame>(*model));
  }
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(warmup)));

  VelmoraDataCollector& c = *service.collector();
  const std::size_t messages0 = c.messages_handled;
  const std::size_t published0 = service.published_total();
  const double cpu0 = test::self_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = test::self_cpu_seconds() - cpu0;
  const long rss = test::proc_status_kb("self", "VmRSS");
  const long hwm = test::proc_status_kb("self", "VmHWM");
  const std::size_t frames_held = c.frames.size();
  const std::size_t queued = c.queue.size();
  const double messages = static_cast<double>(c.messages_handled - messages0) / wall;
  const double published = static_cast<double>(service.published_total() - published0) / wall;

  cancel.emit(boost::asio::cancellation_type::terminal);
  const auto end_by = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < end_by) ioc.run_for(100ms);
  set_out(console_out());
  set_err(console_err());

  std::printf("recorder steady state over %.1f s (prefill %s)\n", wall, prefill ? "on" : "off");
  std::printf("  stream messages handled   %.1f /s\n", messages);
  std::printf("  records published         %.2f /s\n", published);
  std::printf("  frames held / queued      %zu / %zu\n", frames_held, queued);
  std::printf("  CPU                       %.3f %% of one core (%.3f s)\n", 100.0 * cpu / wall, cpu);
  std::printf("  resident memory           %.1f MB (peak %.1f MB)\n", rss / 1024.0, hwm / 1024.0);
  return ended ? 0 : 1;
}
