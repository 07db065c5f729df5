#pragma once
// redede: the recorder process. Loads its settings file, builds and starts
// the market-data collector, creates the market-data block as its only
// writer and runs the service loop, one pass per `loop_interval_sec`:
//  - every 60 s it compares the settings file's modification time and
//    reloads the file when it changed, building a new collector when the set
//    of followed symbols changed;
//  - from the time the collector holds 120 frames, it publishes the newest
//    frame, when newer than the last one, as the market snapshot record in
//    the block and hands the same frame to the history writer (Recorder) on
//    the history pool;
//  - every 60 s it prints a heartbeat.
// Cancelled (an interrupt on the process), it shuts down in order: stops the
// collector, finishes the handed-over history writes, lets go of the block.
//
// Everything but the history writes runs on one event loop with the injected
// Clock: the collector's tasks and the service loop, which reads the
// collector's state between two of its messages, so no lock is needed.
// Intervals (settings check, heartbeat, pass period, waits) are measured on
// the clock's steady time; frame times, stamps and the block's write time
// are wall time.
//
// Market snapshot record, as stored in the block (compact, ASCII):
//   {"ts": frame time,
//    "marks": {symbol: mark record, or {} before its first mark event; every
//              followed symbol, in the collector's symbol order},
//    "books": {symbol: book record; the settings' trading symbols, in their
//              order, that the frame holds},
//    "funding": {symbol: funding rate of the collector's current mark record,
//                0.0 without one; every trading symbol of the settings}}
// `ts` and `books` come from the frame, `marks` and `funding` from the
// collector at the moment of writing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exchange/endpoints.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "market_data/history_pool.hpp"
#include "market_data/history_recorder.hpp"
#include "market_data/velmora_data_collector.hpp"
#include "platform/clock.hpp"

namespace orvane::redede {

inline constexpr char CONFIG_PATH[] = "velmora.yaml";
inline constexpr double CONFIG_CHECK_INTERVAL = 60.0;
// Off: the collector's candle task only waits, so no candle is ever fetched.
inline constexpr bool HTF_ENABLED = false;

// Fixed values of the service.
inline constexpr int FRAME_INTERVAL_MS = 100;
inline constexpr int DEPTH_LEVELS = 20;
inline constexpr std::size_t STARTUP_FRAMES = 10;   // start-up wait, tested every 1.0 s
inline constexpr std::size_t REBUILD_FRAMES = 5;    // wait after a rebuild, tested every 0.5 s
inline constexpr std::size_t PUBLISH_FRAMES = 120;  // nothing is published while fewer are held
inline constexpr double GAP_SEC = 5.0;
inline constexpr double HEARTBEAT_SEC = 60.0;
inline constexpr std::size_t HISTORY_THREADS = 2;

// Appends the market snapshot record (compact, ASCII) built from `frame`, the
// collector's `marks` (written in `followed` order) and the settings'
// trading symbols. A symbol named twice in `symbols` appears once.
void append_market_snapshot(std::string& out, const Frame& frame,
                            const VelmoraDataCollector::SymbolMap<std::optional<MarkRecord>>& marks,
                            const std::vector<std::string>& followed, const std::vector<std::string>& symbols);

// The followed symbols of a configuration: its trading and context symbols
// together, each once.
std::set<std::string> symbol_set(const BotConfig& cfg);

// Where the service finds and keeps things. The defaults are the real ones;
// tests give their own folder, block name and clock.
struct ServiceOptions {
  // Handed to the history writer: no pruning of old history files.
  bool cli_mode = false;
  std::string config_path = CONFIG_PATH;
  std::filesystem::path data_dir = "data";
  std::string shm_name = market_block_name();
  std::size_t shm_size = SHM_SIZE;
  Clock* clock = nullptr;                        // nullptr: the system clock
  std::optional<exchange::Endpoints> endpoints;  // nothing: from the environment, at construction
  // The history writer's wall clock, read on the history threads; empty:
  // the service clock's wall() (a virtual clock needs its shared_wall here).
  Recorder::WallClock history_wall;
  // The longest wait for a rebuilt collector's first frames.
  Clock::duration rebuild_wait_limit = std::chrono::seconds(30);
  // Runs on the history thread before each history write; a test seam to
  // hold writes back.
  std::function<void()> before_history_write;
};

class RecorderService {
 public:
  explicit RecorderService(ServiceOptions options);
  ~RecorderService();
  RecorderService(const RecorderService&) = delete;
  RecorderService& operator=(const RecorderService&) = delete;

  // The service, once: start-up, the loop until cancelled, the orderly
  // shutdown; then ends with the cancellation (or error) that ended the
  // loop. A start-up error ends it at once with that error, without the
  // shutdown lines (a collector already started is stopped quietly first).
  net::awaitable<void> run();

  // `load_cfg` of the settings file, then its modification time (seconds);
  // throws when the file does not exist.
  std::pair<BotConfig, double> _load_config() const;
  // A started collector for `cfg`: its trading and context symbols, key and
  // secret, testnet flag and leverage, and the service's fixed values.
  net::awaitable<std::unique_ptr<VelmoraDataCollector>> _build_collector(const BotConfig& cfg);
  // The same in two steps. Making it checks the settings (the symbols
  // above all) and sends nothing; throws for settings it refuses.
  std::unique_ptr<VelmoraDataCollector> _make_collector(const BotConfig& cfg, net::any_io_executor executor);
  // Leverage, seeding and the two tasks, then the connected line.
  net::awaitable<void> _start_collector(VelmoraDataCollector& collector, const BotConfig& cfg);

  // ---- state, read on the event loop (tests, benchmarks)
  VelmoraDataCollector* collector() const { return collector_.get(); }
  const BotConfig* config() const { return cfg_.get(); }
  double last_published_ts() const { return last_published_; }
  std::size_t frames_published() const { return published_; }  // since the last heartbeat
  std::size_t gaps() const { return gaps_; }                    // since the last heartbeat
  std::size_t published_total() const { return published_total_; }
  bool ready() const { return pool_ != nullptr; }

 private:
  net::awaitable<void> pass();
  net::awaitable<void> settings_step();
  net::awaitable<void> wait_for_new_frames();
  void publish_step();
  void heartbeat_step(double now);
  void say(const std::string& text) const;

  ServiceOptions options_;
  Clock& clock_;
  exchange::Endpoints endpoints_;

  std::unique_ptr<BotConfig> cfg_;
  double mtime_ = 0.0;
  double last_check_ = 0.0;  // steady seconds
  std::unique_ptr<VelmoraDataCollector> collector_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<SharedMemoryManager> shm_;
  // After the recorder: the pool finishes its writes before the recorder goes.
  std::unique_ptr<HistoryPool> pool_;

  double last_published_ = 0.0;
  std::size_t published_ = 0;
  std::size_t gaps_ = 0;
  std::size_t published_total_ = 0;
  double last_heartbeat_ = 0.0;  // steady seconds
  std::string record_;           // the snapshot record's text, reused
};

// The recorder's main: runs a RecorderService with the real defaults (and
// `cli_mode`) until it ends; cancelled, it shuts down in order and ends with
// the cancellation.
net::awaitable<void> main(bool cli_mode = false);
net::awaitable<void> main(ServiceOptions options);

}  // namespace orvane::redede
