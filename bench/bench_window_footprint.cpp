// The whole system's footprint in steady state, in real time: the window
// (offscreen, in this process, on its real services) started the recorder
// and the trader against the fake exchange and the fake streams (4 symbols,
// depth20 every 100 ms each, a mark a second each, trades), as a user's
// start does; once the trader scans and the dashboard shows it, it measures
// over --seconds (180 by default) the CPU time of the window and of each
// worker against the wall time, and their resident memory.
//
//   bench_window_footprint [--seconds N] [--warmup N]
//
// The window's figures are this process's: the window, its loops and the
// few idle threads of the run's harness.

#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "control_panel/ratio_chart.hpp"
#include "control_panel/theme.hpp"
#include "tests/support/proc_stats.hpp"
#include "tests/system/window_run.hpp"

namespace {

using namespace orvane;
using namespace orvane::systest;
using Clock = std::chrono::steady_clock;

struct Sample {
  double cpu_s = 0;  // user + system
  long rss_kb = 0;
};

Sample sample_self() { return {test::self_cpu_seconds(), test::proc_status_kb("self", "VmRSS")}; }

Sample sample_pid(pid_t pid) {
  const auto f = test::proc_stat_fields(pid);
  const double ticks = f.size() > 12 ? std::atof(f[11].c_str()) + std::atof(f[12].c_str()) : 0.0;
  return {ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), test::proc_status_kb(std::to_string(pid), "VmRSS")};
}

std::string role_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.find("--worker=recorder") != std::string::npos) return "recorder";
  if (all.find("--worker=trader") != std::string::npos) return "trader";
  return "worker " + std::to_string(pid);
}

int run_bench(double seconds, double warmup) {
  SystemRun run;
  WindowRun wr(run);
  auto& w = wr.open();
  w.toggle_bot();
  const auto fail = [](const ::testing::AssertionResult& r) {
    std::fprintf(stderr, "bench_window_footprint: %s\n", r.message());
    return 1;
  };
  if (auto r = run.wait_scanning(); !r) return fail(r);
  if (auto r = wr.settle("the dashboard shows the scanning trader",
                         [&] {
                           return w.lbl_z_sub->text() == "Scanning Market" && w.val_z->text() != "N/A" &&
                                  w.chart_canvas->plotted();
                         });
      !r)
    return fail(r);
  const std::vector<pid_t> workers = wr.worker_pids();
  if (workers.size() != 2) {
    std::fprintf(stderr, "bench_window_footprint: %zu workers running, 2 expected\n", workers.size());
    return 1;
  }
  wr.pump(std::chrono::milliseconds(static_cast<long>(warmup * 1000)));

  const auto t0 = Clock::now();
  const Sample self0 = sample_self();
  std::vector<Sample> w0;
  for (pid_t p : workers) w0.push_back(sample_pid(p));
  // The window's own event loop, as in the program (a polling pump would
  // add wake-ups of its own).
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const Sample self1 = sample_self();
  std::vector<Sample> w1;
  for (pid_t p : workers) w1.push_back(sample_pid(p));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (wr.worker_pids().size() != 2) {
    std::fprintf(stderr, "bench_window_footprint: a worker ended during the measurement\n");
    return 1;
  }

  std::printf("the window and both workers over %.1f s of live fake data (after %.0f s of warm-up)\n", wall, warmup);
  std::printf("  %-10s %12s %14s\n", "process", "CPU", "resident");
  double cpu_total = 0;
  long rss_total = 0;
  const auto row = [&](const std::string& name, const Sample& a, const Sample& b) {
    const double cpu = b.cpu_s - a.cpu_s;
    cpu_total += cpu;
    rss_total += b.rss_kb;
    std::printf("  %-10s %10.3f %% %11.1f MB\n", name.c_str(), 100.0 * cpu / wall, b.rss_kb / 1024.0);
  };
  row("window", self0, self1);
  for (std::size_t i = 0; i < workers.size(); ++i) row(role_of(workers[i]), w0[i], w1[i]);
  std::printf("  %-10s %10.3f %% %11.1f MB   (%% of one core)\n", "together", 100.0 * cpu_total / wall,
              rss_total / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 180;
  double warmup = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--warmup") warmup = std::atof(argv[i + 1]);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  control_panel::apply_appearance(app, "Dark");
  try {
    return run_bench(seconds, warmup);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_window_footprint: %s\n", e.what());
    return 1;
  }
}
