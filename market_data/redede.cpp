// The recorder service: start-up, the service loop (settings check, snapshot
// publication, history hand-off, heartbeat) and the orderly shutdown.

#include "market_data/redede.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
#include "infrastructure/error_report.hpp"

namespace orvane::redede {
namespace {

using namespace std::chrono_literals;

// The idle wait that stands in for the candle loop: about 31.7 years, so it
// ends only when the collector stops its task.
constexpr auto kIdleCandleWait = std::chrono::seconds(1'000'000'000);
constexpr auto kStartupPoll = 1s;
constexpr auto kRebuildPoll = 500ms;

net::awaitable<void> idle_candle_task(Clock& clock) { co_await clock.sleep(kIdleCandleWait); }

// The settings file's modification time in seconds; throws when it cannot be
// read (a missing file above all).
double modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(os_error_text(errno, path));
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// {'A', 'B'}: a set as the reload line shows it.
std::string set_text(const std::set<std::string>& symbols) {
  std::string out = "{";
  for (const auto& s : symbols) {
    if (out.size() > 1) out += ", ";
    out += "'" + s + "'";
  }
  return out + "}";
}

// ['A', 'B']: the sorted list of the connected line.
std::string list_text(const std::set<std::string>& symbols) {
  std::string out = "[";
  for (const auto& s : symbols) {
    if (out.size() > 1) out += ", ";
    out += "'" + s + "'";
  }
  return out + "]";
}

net::awaitable<bool> cancelled_now() {
  const auto state = co_await net::this_coro::cancellation_state;
  co_return state.cancelled() != net::cancellation_type::none;
}

}  // namespace

std::set<std::string> symbol_set(const BotConfig& cfg) {
  std::set<std::string> out(cfg.symbols.begin(), cfg.symbols.end());
  out.insert(cfg.context_symbols.begin(), cfg.context_symbols.end());
  return out;
}

RecorderService::RecorderService(ServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      endpoints_(options_.endpoints ? *options_.endpoints : exchange::Endpoints::from_environment()) {}

RecorderService::~RecorderService() {
  // The history writes still handed over finish before the writer goes.
  pool_.reset();
}

void RecorderService::say(const std::string& text) const { print("[" + ts_iso(clock_.wall()) + "] " + text); }

std::pair<BotConfig, double> RecorderService::_load_config() const {
  BotConfig cfg = load_cfg(options_.config_path);
  const double mtime = modification_time(options_.config_path);
  return {std::move(cfg), mtime};
}

net::awaitable<std::unique_ptr<VelmoraDataCollector>> RecorderService::_build_collector(const BotConfig& cfg) {
  const auto executor = co_await net::this_coro::executor;
  std::unique_ptr<VelmoraDataCollector> collector = _make_collector(cfg, executor);
  co_await _start_collector(*collector, cfg);
  co_return collector;
}

std::unique_ptr<VelmoraDataCollector> RecorderService::_make_collector(const BotConfig& cfg,
                                                                       net::any_io_executor executor) {
  CollectorSettings settings;
  settings.api_key = cfg.api_key;
  settings.api_secret = cfg.api_secret;
  settings.symbols = cfg.symbols;
  settings.context_symbols = cfg.context_symbols;
  settings.testnet = cfg.testnet;
  settings.leverage = cfg.leverage;
  settings.frame_interval_ms = FRAME_INTERVAL_MS;
  settings.depth_levels = DEPTH_LEVELS;
  settings.ws_seed_snapshot = true;  // whatever the record says
  auto collector = std::make_unique<VelmoraDataCollector>(std::move(executor), clock_, endpoints_, std::move(settings));
  if (!HTF_ENABLED) collector->htf_routine = [&clock = clock_] { return idle_candle_task(clock); };
  return collector;
}

net::awaitable<void> RecorderService::_start_collector(VelmoraDataCollector& collector, const BotConfig& cfg) {
  // Leverage, seeding, then the two tasks; returns before the streams connect.
  co_await collector.connect_ws();
  say("Collector connected for symbols: " + list_text(symbol_set(cfg)));
}

net::awaitable<void> RecorderService::run() {
  say("Starting Redede Service...");
  {
    std::pair<BotConfig, double> loaded = _load_config();
    cfg_ = std::make_unique<BotConfig>(std::move(loaded.first));
    mtime_ = loaded.second;
  }
  last_check_ = clock_.steady_seconds();
  std::filesystem::create_directories(options_.data_dir);
  collector_ = co_await _build_collector(*cfg_);

  std::exception_ptr startup_error;
  try {
    Recorder::WallClock history_wall = options_.history_wall;
    if (!history_wall) history_wall = [&clock = clock_] { return clock.wall(); };
    recorder_ = std::make_unique<Recorder>(options_.data_dir, options_.cli_mode, std::move(history_wall));
    shm_ = std::make_unique<SharedMemoryManager>(true, options_.shm_name, options_.shm_size, clock_);
    say("Shared Memory initialized (Writer).");
    say("Redede initialized. Collecting " + std::to_string(symbol_set(*cfg_).size()) + " symbols.");
    while (collector_->frames.size() < STARTUP_FRAMES) {
      co_await clock_.sleep(kStartupPoll);
      say("Frames collected: " + std::to_string(collector_->frames.size()));
    }
  } catch (...) {
    startup_error = std::current_exception();
  }
  if (startup_error) {
    // No shutdown here; but the collector's tasks refer to it, so it is
    // stopped before it goes.
    co_await net::this_coro::reset_cancellation_state();
    co_await collector_->stop();
    std::rethrow_exception(startup_error);
  }

  last_published_ = 0.0;
  pool_ = std::make_unique<HistoryPool>(HISTORY_THREADS);
  published_ = 0;
  gaps_ = 0;
  last_heartbeat_ = clock_.steady_seconds();
  say("Redede ready. Recording + SHM active.");

  std::exception_ptr ended;
  try {
    for (;;) co_await pass();
  } catch (...) {
    ended = std::current_exception();
  }

  // The shutdown's own waits must not be cut short by the cancellation that
  // started it.
  co_await net::this_coro::reset_cancellation_state();
  say("Redede shutting down...");
  co_await collector_->stop();
  pool_->shutdown();
  shm_->cleanup();
  say("Shutdown complete.");
  std::rethrow_exception(ended);
}

net::awaitable<void> RecorderService::pass() {
  const auto pass_start = clock_.steady();
  const double now = clock_.steady_seconds();

  if (now - last_check_ >= CONFIG_CHECK_INTERVAL) {
    last_check_ = now;
    co_await settings_step();
  }

  std::exception_ptr failure;
  try {
    publish_step();
    heartbeat_step(now);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    say("Redede Error: " + error_text(failure));
    err().write(error_report(failure, "redede service loop"));
  }

  const auto period = seconds_to_duration(cfg_->loop_interval_sec);
  const auto elapsed = clock_.steady() - pass_start;
  // A sleep of 0 still lets the other tasks run once.
  co_await clock_.sleep(std::max(Clock::duration::zero(), period - elapsed));
}

net::awaitable<void> RecorderService::settings_step() {
  std::exception_ptr failure;
  try {
    // Any difference counts as a change, an older time too.
    if (modification_time(options_.config_path) != mtime_) {
      say("[HOT-RELOAD] Config change detected. Reloading...");
      std::pair<BotConfig, double> loaded = _load_config();
      auto cfg = std::make_unique<BotConfig>(std::move(loaded.first));
      const double mtime = loaded.second;
      const auto old_set = symbol_set(*cfg_);
      const auto new_set = symbol_set(*cfg);
      if (old_set != new_set) {
        // Made before the running one stops: settings it refuses (a symbol
        // the stream address cannot take) leave the running collector
        // publishing, and the change is tried again at the next check.
        const auto executor = co_await net::this_coro::executor;
        std::unique_ptr<VelmoraDataCollector> fresh;
        std::string refusal;
        try {
          fresh = _make_collector(*cfg, executor);
        } catch (const std::exception& e) {
          refusal = e.what();
        }
        if (!fresh) {
          say("[HOT-RELOAD] New settings refused: " + refusal + ". The running collector stays.");
          co_return;
        }
        say("[HOT-RELOAD] Symbol set changed: " + set_text(old_set) + " \u2192 " + set_text(new_set) +
            ". Reconnecting WS...");
        co_await collector_->stop();
        // Should the start fail, the stopped collector stays current.
        co_await _start_collector(*fresh, *cfg);
        collector_ = std::move(fresh);
        co_await wait_for_new_frames();
      } else {
        say("[HOT-RELOAD] Config reloaded (no symbol change \u2014 no WS reconnect needed).");
      }
      // Only a reload that went through moves on; after an error the change
      // is tried again at the next check.
      cfg_ = std::move(cfg);
      mtime_ = mtime;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure) || co_await cancelled_now()) std::rethrow_exception(failure);
  say("[HOT-RELOAD] Error reading config: " + error_text(failure));
}

net::awaitable<void> RecorderService::wait_for_new_frames() {
  // Bounded: a collector that never builds frames (a trading symbol the
  // stream does not serve) must not hold the loop, which meanwhile neither
  // publishes, nor beats, nor looks at the settings file.
  const auto start = clock_.steady();
  while (collector_->frames.size() < REBUILD_FRAMES) {
    if (clock_.steady() - start >= options_.rebuild_wait_limit) {
      say("[HOT-RELOAD] The new collector holds " + std::to_string(collector_->frames.size()) + " of " +
          std::to_string(REBUILD_FRAMES) + " frames after " +
          py_repr(std::chrono::duration<double>(options_.rebuild_wait_limit).count()) +
          " s; resuming without them.");
      co_return;
    }
    co_await clock_.sleep(kRebuildPoll);
  }
}

void RecorderService::publish_step() {
  const auto recent = collector_->get_recent_frames(PUBLISH_FRAMES);
  if (!recent) return;
  const FramePtr frame = recent->back();
  if (!(frame->ts > last_published_)) return;
  if (last_published_ > 0.0 && frame->ts - last_published_ > GAP_SEC) ++gaps_;
  last_published_ = frame->ts;
  ++published_;
  ++published_total_;

  record_.clear();
  append_market_snapshot(record_, *frame, collector_->marks, collector_->all_symbols, cfg_->symbols);
  shm_->write_text(record_);

  // The frame is never changed again: the history thread reads it unlocked.
  pool_->submit([recorder = recorder_.get(), hook = options_.before_history_write, frame] {
    if (hook) hook();
    recorder->write(*frame);
  });
}

void RecorderService::heartbeat_step(double now) {
  const double since = now - last_heartbeat_;
  if (!(since > HEARTBEAT_SEC)) return;
  say("[HEARTBEAT] " + std::to_string(published_) + " frames (" + fixed(static_cast<double>(published_) / since, 1) +
      "/s) | Gaps>5s: " + std::to_string(gaps_));
  published_ = 0;
  gaps_ = 0;
  last_heartbeat_ = now;
}

net::awaitable<void> main(ServiceOptions options) {
  RecorderService service(std::move(options));
  co_await service.run();
}

net::awaitable<void> main(bool cli_mode) {
  ServiceOptions options;
  options.cli_mode = cli_mode;
  RecorderService service(std::move(options));
  co_await service.run();
}

}  // namespace orvane::redede
