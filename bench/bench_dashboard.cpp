// The dashboard on the UI thread: one UI refresh pass that drains 200 queued
// log items, and one paint of the ratio chart at the window's size. Both run
// every 500 ms / 2000 ms, so they must stay far below a frame.
//
// Runs headless (offscreen platform) on fake services: nothing here waits on
// the network or a worker.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/quiet_services.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/ratio_chart.hpp"
#include "control_panel/theme.hpp"

namespace {

namespace cp = orvane::control_panel;

struct Record final : cp::StatusSource {
  std::optional<nlohmann::ordered_json> read() override {
    return nlohmann::ordered_json{{"status", "IN SPREAD"},   {"sym_a", "BTC/USDT:USDT"}, {"sym_b", "ETH/USDT:USDT"},
                                  {"mark_a", 64231.5},       {"mark_b", 3120.77},        {"z_score", -2.345},
                                  {"anchored_z", 1.1},       {"estimated_pnl", 1.2},     {"wallet_advice", "Wallet OK"}};
  }
};

std::unique_ptr<cp::PairsTraderGUI> make_window() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvane-bench-dashboard";
  std::filesystem::create_directories(dir);
  cp::Services s = orvane::bench::quiet_services(dir);
  s.open_status_source = []() -> std::unique_ptr<cp::StatusSource> { return std::make_unique<Record>(); };
  s.arm_timers = false;
  auto w = std::make_unique<cp::PairsTraderGUI>(std::move(s));
  w->show();
  QApplication::processEvents();
  return w;
}

// One pass with 200 items waiting, a quarter of them filtered out, into a
// view that already holds `state.range(0)` lines.
void BM_UiRefreshWith200LogItems(benchmark::State& state) {
  auto w = make_window();
  w->bot_running = true;
  w->shm_tail_pass();
  w->log_queue = std::make_shared<cp::LogQueue>();
  const auto fill_view = [&] {
    w->txt_logs->clear();
    for (long i = 0; i < state.range(0); ++i) w->log_queue->put_nowait("[LIVE] earlier line " + std::to_string(i));
    w->update_ui_loop();
  };
  fill_view();
  long passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++passes % 20 == 0) fill_view();  // keep the view near its starting size
    for (int i = 0; i < 200; ++i) {
      w->log_queue->put_nowait(i % 4 == 0 ? "[PAIRS] z-score 1.23 mean 0.4"
                                          : "[2025-06-15T15:06:40Z] [LIVE] BTC 64231.50 ETH 3120.77 line " +
                                                std::to_string(i));
    }
    state.ResumeTiming();
    w->update_ui_loop();
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_UiRefreshWith200LogItems)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same pass with nothing queued: the steady cost every 500 ms.
void BM_UiRefreshIdle(benchmark::State& state) {
  auto w = make_window();
  w->bot_running = true;
  w->shm_tail_pass();
  for (auto _ : state) w->update_ui_loop();
}
BENCHMARK(BM_UiRefreshIdle)->Unit(benchmark::kMicrosecond);

// One full paint of the chart (120 values) into a 1200 × 850 image.
void BM_ChartPaint1200x850(benchmark::State& state) {
  cp::RatioChart chart;
  std::vector<double> values(120);
  for (int i = 0; i < 120; ++i) values[static_cast<std::size_t>(i)] = 20.58 + 0.01 * std::sin(i / 9.0) + 0.0004 * i;
  chart.set_values(values);
  QImage image(1200, 850, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&image);
    chart.paint(p, image.rect());
    p.end();
    benchmark::DoNotOptimize(image.bits());
  }
}
BENCHMARK(BM_ChartPaint1200x850)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  cp::apply_appearance(app, "Dark");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
