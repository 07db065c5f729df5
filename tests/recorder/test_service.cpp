// The recorder service in virtual time, against the fake exchange (REST, on
// its own thread, virtual time standing still while a request is out) and
// the fake routed streams (on the test's own loop), with its own block name
// and folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
#include "infrastructure/error_report.hpp"
#include "market_data/redede.hpp"
#include "tests/fake_exchange/fake_exchange.hpp"
#include "tests/fake_exchange/streams/stream_server.hpp"
#include "tests/platform/shm_names.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string BTC = "BTC/USDT:USDT";
const std::string ETH = "ETH/USDT:USDT";
const std::string SOL = "SOL/USDT:USDT";
const std::string BNB = "BNB/USDT:USDT";
const std::string XRP = "XRP/USDT:USDT";
const std::string kAllFour = "{'BNB/USDT:USDT', 'BTC/USDT:USDT', 'ETH/USDT:USDT', 'SOL/USDT:USDT'}";

// Exchange symbols the feed can serve, by position in the market script.
const std::vector<std::string> kScriptSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT"};

struct Pause {
  Clock::duration from;   // the last tick before the pause, from t0
  Clock::duration until;  // the first tick after it
};

struct Service {
  Service() {
    clock.hold_during_io(true);
    fx.set_clock([this] { return clock.shared_wall(); });
    fx.start();
    endpoints.fapi_url = fx.base_url();
    endpoints.fstream_url = streams.root_url();
    write_config({BTC, ETH}, mtime0);
  }

  ~Service() {
    if (service && !ended) interrupt();
    feed_cancel.emit(net::cancellation_type::terminal);
    streams.stop();
    while (clock.wake_next()) ioc.poll();
    ioc.restart();
    ioc.run_for(100ms);
    service.reset();
  }

  void write_config(const std::vector<std::string>& symbols, std::optional<double> mtime) {
    std::string text = "symbols:\n";
    for (const auto& s : symbols) text += "  - " + s + "\n";
    write_raw_config(text, mtime);
  }
  void write_raw_config(const std::string& text, std::optional<double> mtime) {
    test::write_text("velmora.yaml", text);
    if (mtime) {
      const timespec times[2] = {{static_cast<time_t>(*mtime), 0}, {static_cast<time_t>(*mtime), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, "velmora.yaml", times, 0), 0);
    }
  }

  void start(const std::function<void(redede::ServiceOptions&)>& adjust = {}) {
    redede::ServiceOptions o;
    o.shm_name = shm.name;
    o.shm_size = 1 << 20;
    o.clock = &clock;
    o.endpoints = endpoints;
    o.history_wall = [this] { return clock.shared_wall(); };
    if (adjust) adjust(o);
    t0 = clock.steady();
    wall0 = clock.wall();
    service = std::make_unique<redede::RecorderService>(std::move(o));
    net::co_spawn(ioc, service->run(), net::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                    ended = true;
                    end_error = e;
                  }));
    net::co_spawn(ioc, feed_loop(), net::bind_cancellation_slot(feed_cancel.slot(), net::detached));
  }

  // The feed: every `period` one depth event per fed symbol (and a mark
  // price every fourth tick), from t0 + feed_offset on, skipping `pause`, holding off while
  // the collector holds `frames_limit` frames. Virtual time stands still
  // until the collector has handled a tick's messages, so each frame carries
  // its tick's time.
  net::awaitable<void> feed_loop() {
    auto next = t0 + feed_offset;
    for (std::size_t tick = 0;; ++tick) {
      co_await clock.sleep(next - clock.steady());
      VelmoraDataCollector* c = service->collector();
      if (c && c->frames.size() < frames_limit) {
        const std::size_t before = c->messages_handled;
        std::size_t reached = 0;
        for (const std::size_t i : fed) {
          reached += streams.push_depth(script.stream_symbol(i), script.next_depth(i));
          if (tick % 4 == 0) reached += streams.push_mark(script.stream_symbol(i), script.next_mark(i));
        }
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (service->collector() == c && c->messages_handled < before + reached &&
               std::chrono::steady_clock::now() < give_up)
          co_await clock.sleep(Clock::duration::zero());
      }
      next += period;
      if (pause && next > t0 + pause->from && next < t0 + pause->until) next = t0 + pause->until;
    }
  }

  // Runs until `done`, or fails the test.
  void until(const std::function<bool()>& done, const char* what) {
    ASSERT_TRUE(run_virtual(ioc, clock, done, 30min, 1ms)) << what;
  }
  // Runs until virtual time t0 + at has passed (and what was due then ran).
  void until_time(Clock::duration at) {
    until([&] { return clock.steady() > t0 + at; }, "time");
  }
  void interrupt() {
    cancel.emit(net::cancellation_type::terminal);
    run_virtual(ioc, clock, [&] { return ended; }, 10min, 1ms);
  }

  VelmoraDataCollector& collector() const { return *service->collector(); }
  // The block's record; the reader lets go of the block at once.
  std::optional<Json> record() {
    SharedMemoryManager reader(false, shm.name, 1 << 20, clock);
    return reader.read();
  }
  fs::path history_dir() const { return fs::path("data") / "history"; }
  // Every history line written so far, file by file in name order.
  std::vector<std::string> history() const {
    std::vector<std::string> lines;
    if (!fs::exists(history_dir())) return lines;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(history_dir())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return lines;
  }
  // The printed lines that hold `part`, without their stamps.
  std::vector<std::string> lines_with(std::string_view part, bool stamped = false) const {
    std::vector<std::string> found;
    for (const auto& l : out.lines())
      if (l.find(part) != std::string::npos) found.push_back(stamped ? l : unstamped(l));
    return found;
  }
  static std::string unstamped(const std::string& l) {
    return l.starts_with("[") && l.find("] ") != std::string::npos ? l.substr(l.find("] ") + 2) : l;
  }
  // The service's stamp of a line printed at t0 + at.
  std::string stamp_at(Clock::duration at) const {
    return "[" + ts_iso(wall0 + std::chrono::duration<double>(at).count()) + "] ";
  }
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fx.requests()) n += r.path == path;
    return n;
  }

  test::TempDir dir{true};
  test::CaptureSink out{true};
  test::ScopedEnv key{"BINANCE_API_KEY", std::string("fake-api-key-0123456789")};
  test::ScopedEnv secret{"BINANCE_API_SECRET", std::string("fake-api-secret-0123456789")};
  test::ScopedShmName shm{"redede"};
  VirtualClock clock{1750000000.0};
  net::io_context ioc;
  fake::FakeExchange fx;
  fake::StreamServer streams{ioc, clock};
  exchange::Endpoints endpoints = exchange::Endpoints::defaults();
  const double mtime0 = 1749990000.0;

  fake::MarketScript script{kScriptSymbols};
  std::vector<std::size_t> fed = {0, 1, 2, 3};
  Clock::duration period = 250ms;
  // Ticks fall between the service's passes (whole seconds after t0), so
  // the frame a pass publishes is never in doubt.
  Clock::duration feed_offset = 125ms;
  std::optional<Pause> pause;
  std::size_t frames_limit = std::numeric_limits<std::size_t>::max();

  std::unique_ptr<redede::RecorderService> service;
  net::cancellation_signal cancel;
  net::cancellation_signal feed_cancel;
  bool ended = false;
  std::exception_ptr end_error;
  Clock::time_point t0;
  double wall0 = 0.0;
};

// Nothing is published while the collector holds fewer than 120 frames; the
// 120th frame is published by the next pass, into the block and the history;
// a pass without a newer frame writes nothing.
TEST(RecorderService, PublishesFromThe120thFrameOnOnlyNewerFrames) {
  Service s;
  s.frames_limit = 119;
  s.start();
  s.until([&] { return s.service->collector() && s.collector().frames.size() == 119; }, "119 frames");
  s.until_time(s.clock.steady() - s.t0 + 3s);
  EXPECT_TRUE(s.service->ready());
  EXPECT_FALSE(s.record().has_value());
  EXPECT_TRUE(s.history().empty());
  EXPECT_EQ(s.service->published_total(), 0u);

  s.frames_limit = 120;
  s.until([&] { return s.service->published_total() == 1; }, "first publication");
  const FramePtr first = s.collector().frames.back();
  EXPECT_EQ(s.collector().frames.size(), 120u);
  const auto rec = s.record();
  const double read_at = s.clock.wall();
  ASSERT_TRUE(rec.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "marks", "books", "funding", "shm_latency"}));
  EXPECT_EQ((*rec)["ts"].get<double>(), first->ts);
  EXPECT_EQ((*rec)["marks"].size(), 4u);
  EXPECT_EQ((*rec)["books"].size(), 2u);
  EXPECT_EQ((*rec)["books"][BTC]["bids"][0][0].get<double>(), first->find(BTC)->book.bids[0].first);
  EXPECT_EQ((*rec)["funding"][ETH].get<double>(), 0.0001);

  std::string line;
  append_history_line(line, *first);
  s.until([&] { return !s.history().empty(); }, "history line");
  EXPECT_EQ(s.history(), std::vector<std::string>{line});

  // No newer frame for three passes: nothing is written again.
  const double latency = (*rec)["shm_latency"].get<double>();
  s.until_time(s.clock.steady() - s.t0 + 3s);
  EXPECT_EQ(s.service->published_total(), 1u);
  EXPECT_EQ(s.history().size(), 1u);
  // The same write time: the latency grew by the time since the first read
  // (the 3 s, and whatever the wait for the history line took).
  EXPECT_NEAR((*s.record())["shm_latency"].get<double>() - latency, s.clock.wall() - read_at, 1e-3);
  EXPECT_GE(s.clock.wall() - read_at, 3.0);

  s.frames_limit = 125;
  s.until([&] { return s.service->published_total() == 2; }, "second publication");
  EXPECT_GT(s.service->last_published_ts(), first->ts);
  EXPECT_EQ(s.service->gaps(), 0u);
  EXPECT_EQ(s.requests("/fapi/v1/klines"), 0u);  // the candle loop is off
  EXPECT_TRUE(s.collector().frames.back()->find(BTC)->htf.empty());
}

TEST(RecorderService, StartUpLines) {
  Service s;
  s.start();
  s.until([&] { return s.service->ready(); }, "ready");
  const std::vector<std::string> service_lines = {
      "Starting Redede Service...",
      "Collector connected for symbols: ['BNB/USDT:USDT', 'BTC/USDT:USDT', 'ETH/USDT:USDT', 'SOL/USDT:USDT']",
      "Shared Memory initialized (Writer).",
      "Redede initialized. Collecting 4 symbols.",
      "Redede ready. Recording + SHM active."};
  std::vector<std::string> printed;
  for (const auto& l : s.out.lines()) {
    const std::string text = Service::unstamped(l);
    if (std::find(service_lines.begin(), service_lines.end(), text) != service_lines.end()) printed.push_back(text);
  }
  EXPECT_EQ(printed, service_lines);
  EXPECT_EQ(s.lines_with("Starting Redede", true), std::vector<std::string>{s.stamp_at(0s) + "Starting Redede Service..."});
  // One line per second of the start-up wait, the last one at 10 frames or more.
  const auto collected = s.lines_with("Frames collected: ");
  ASSERT_FALSE(collected.empty());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    const int n = std::stoi(collected[i].substr(18));
    EXPECT_EQ(n >= 10, i + 1 == collected.size()) << collected[i];
  }
  // Leverage on the two trading symbols, a snapshot of 20 levels per followed symbol.
  EXPECT_EQ(s.requests("/fapi/v1/leverage"), 2u);
  EXPECT_EQ(s.requests("/fapi/v1/depth"), 4u);
  EXPECT_EQ(s.fx.leverage("BTCUSDT"), 5);
}

// The first publication after start is never a gap; a frame exactly 5.0 s
// after the last published one is none, one 5.01 s after it is. The
// heartbeat comes on the first pass more than 60 s after the loop began, not
// at exactly 60 s.
TEST(RecorderService, GapsAndHeartbeat) {
  struct Case {
    Clock::duration silence;
    std::size_t gaps;
  };
  for (const Case c : {Case{5000ms, 0}, Case{5010ms, 1}}) {
    Service s;
    s.pause = Pause{39875ms, 39875ms + c.silence};
    s.start();
    s.until([&] { return s.service->ready(); }, "ready");
    const auto loop_start = s.clock.steady() - s.t0;  // the heartbeat clock starts here
    EXPECT_EQ(loop_start % 1s, 0ns);
    s.until_time(loop_start + 60s + 500ms);
    EXPECT_TRUE(s.lines_with("[HEARTBEAT]").empty()) << c.gaps;
    EXPECT_EQ(s.service->gaps(), c.gaps);

    s.until_time(loop_start + 61s + 500ms);
    const std::size_t published = s.service->published_total();  // none reset yet: the first heartbeat's count
    const std::string rate = fixed(static_cast<double>(published) / 61.0, 1);
    EXPECT_EQ(s.lines_with("[HEARTBEAT]", true),
              std::vector<std::string>{s.stamp_at(loop_start + 61s) + "[HEARTBEAT] " + std::to_string(published) +
                                       " frames (" + rate + "/s) | Gaps>5s: " + std::to_string(c.gaps)})
        << c.gaps;
    EXPECT_EQ(s.service->gaps(), 0u);
  }
}

// A wall clock stepped back: frames not newer than the last published one
// are skipped until the frame times pass it again; no gap is counted.
TEST(RecorderService, FramesNotNewerThanTheLastPublishedAreSkipped) {
  Service s;
  s.start();
  s.until([&] { return s.service->published_total() >= 2; }, "publishing");
  const double last = s.service->last_published_ts();
  const std::size_t published = s.service->published_total();
  s.clock.step_wall(-4.0);
  s.until_time(s.clock.steady() - s.t0 + 3s + 500ms);
  EXPECT_EQ(s.service->published_total(), published);
  s.until([&] { return s.service->published_total() > published; }, "publishing again");
  EXPECT_GT(s.service->last_published_ts(), last);
  EXPECT_EQ(s.service->gaps(), 0u);
}

// Settings changes that keep the followed symbols: no rebuild, the next
// records follow the new trading symbols.
TEST(RecorderService, ReloadWithoutRebuild) {
  struct Case {
    const char* name;
    std::function<void(Service&)> change;
    std::vector<std::string> reload_lines;
    std::vector<std::string> books;  // keys of the first record after the reload
  };
  const std::string detected = "[HOT-RELOAD] Config change detected. Reloading...";
  const std::string no_change = "[HOT-RELOAD] Config reloaded (no symbol change \u2014 no WS reconnect needed).";
  const Case cases[] = {
      {"file untouched", [](Service& s) { s.write_config({BTC, ETH}, s.mtime0); }, {}, {BTC, ETH}},
      {"newer modification time, same symbols",
       [](Service& s) { s.write_config({BTC, ETH}, s.mtime0 + 1); }, {detected, no_change}, {BTC, ETH}},
      {"older modification time counts too",
       [](Service& s) { s.write_config({BTC, ETH}, s.mtime0 - 100); }, {detected, no_change}, {BTC, ETH}},
      {"reordered symbols", [](Service& s) { s.write_config({ETH, BTC}, s.mtime0 + 1); }, {detected, no_change},
       {ETH, BTC}},
      {"new trading symbols inside the followed set",
       [](Service& s) { s.write_config({BTC, SOL}, s.mtime0 + 1); }, {detected, no_change}, {BTC, SOL}},
      {"a file that does not parse gives the defaults",
       [](Service& s) { s.write_raw_config("symbols: [\n", s.mtime0 + 1); }, {detected, no_change}, {BTC, ETH}},
      {"file removed",
       [](Service&) { fs::remove("velmora.yaml"); },
       {"[HOT-RELOAD] Error reading config: [Errno 2] No such file or directory: 'velmora.yaml'"},
       {BTC, ETH}},
  };
  for (const auto& c : cases) {
    Service s;
    s.start();
    s.until_time(10s);
    VelmoraDataCollector* before = s.service->collector();
    c.change(s);
    s.until_time(59s + 900ms);
    EXPECT_TRUE(s.lines_with("[HOT-RELOAD]").empty()) << c.name;
    s.until_time(60s + 100ms);  // the check runs at exactly 60 s after the last one
    EXPECT_EQ(s.lines_with("[HOT-RELOAD]"), c.reload_lines) << c.name;
    for (const auto& line : s.lines_with("[HOT-RELOAD]", true)) EXPECT_EQ(line.substr(0, 23), s.stamp_at(60s)) << c.name;
    EXPECT_EQ(s.service->collector(), before) << c.name;
    EXPECT_EQ(s.collector().trading_symbols, (std::vector<std::string>{BTC, ETH})) << c.name;
    EXPECT_EQ(s.requests("/fapi/v1/leverage"), 2u) << c.name;

    const std::size_t published = s.service->published_total();
    s.until([&] { return s.service->published_total() > published; }, "a record after the check");
    std::vector<std::string> books, funding;
    const auto rec = s.record();
    for (const auto& [k, v] : (*rec)["books"].items()) books.push_back(k);
    for (const auto& [k, v] : (*rec)["funding"].items()) funding.push_back(k);
    EXPECT_EQ(books, c.books) << c.name;
    EXPECT_EQ(funding, c.books) << c.name;
  }
}

// A changed symbol set stops the collector and builds a new one, which sets
// leverage and seeds again (failing for a symbol the exchange lacks); the
// loop waits for its first frames, and the block keeps the old record until
// the new collector holds 120 frames, the first new record then being a gap.
TEST(RecorderService, ReloadWithANewSymbolRebuildsTheCollector) {
  Service s;
  s.fed = {0, 1, 2, 3, 4};
  s.start();
  s.until_time(10s);
  VelmoraDataCollector* old = s.service->collector();
  s.write_config({BTC, XRP}, s.mtime0 + 1);
  s.until_time(60s + 100ms);
  const std::string new_set =
      "{'BNB/USDT:USDT', 'BTC/USDT:USDT', 'ETH/USDT:USDT', 'SOL/USDT:USDT', 'XRP/USDT:USDT'}";
  EXPECT_EQ(s.lines_with("[HOT-RELOAD]"),
            (std::vector<std::string>{"[HOT-RELOAD] Config change detected. Reloading...",
                                      "[HOT-RELOAD] Symbol set changed: " + kAllFour + " \u2192 " + new_set +
                                          ". Reconnecting WS..."}));
  ASSERT_NE(s.service->collector(), old);
  EXPECT_EQ(s.collector().trading_symbols, (std::vector<std::string>{BTC, XRP}));
  EXPECT_EQ(s.lines_with("Leverage set failed XRP"),
            std::vector<std::string>{"Leverage set failed XRP/USDT:USDT: binanceusdm does not have market symbol XRP/USDT:USDT"});
  EXPECT_EQ(s.lines_with("Initial snapshot failed").size(), 1u);
  EXPECT_EQ(s.lines_with("Collector connected for symbols: ").back(),
            "Collector connected for symbols: ['BNB/USDT:USDT', 'BTC/USDT:USDT', 'ETH/USDT:USDT', 'SOL/USDT:USDT', "
            "'XRP/USDT:USDT']");
  EXPECT_EQ(s.requests("/fapi/v1/leverage"), 3u);  // XRP's fails before it is sent

  const double last_old = s.service->last_published_ts();
  s.until([&] { return s.service->last_published_ts() > last_old; }, "the new collector's first record");
  EXPECT_GE(s.collector().frames.size(), 120u);
  EXPECT_EQ(s.service->gaps(), 1u);
  std::vector<std::string> books;
  const auto rec = s.record();
  for (const auto& [k, v] : (*rec)["books"].items()) books.push_back(k);
  EXPECT_EQ(books, (std::vector<std::string>{BTC, XRP})) << rec->dump();
}

// A changed settings file whose symbols the stream address cannot take is
// refused before anything stops: the running collector goes on and the
// block keeps receiving records; the change is tried again at each check,
// and taken once the file is fixed.
TEST(RecorderService, RefusedReloadKeepsTheRunningCollector) {
  Service s;
  s.start();
  s.until_time(10s);
  VelmoraDataCollector* running = s.service->collector();
  s.write_config({BTC, "eth/usdt:usdt"}, s.mtime0 + 1);
  s.until_time(60s + 100ms);
  const std::string detected = "[HOT-RELOAD] Config change detected. Reloading...";
  const std::string refused = "[HOT-RELOAD] New settings refused: symbol not accepted for the market-data stream: "
                              "'eth/usdt:usdt'. The running collector stays.";
  EXPECT_EQ(s.lines_with("[HOT-RELOAD]"), (std::vector<std::string>{detected, refused}));
  EXPECT_EQ(s.service->collector(), running);
  EXPECT_TRUE(running->running());
  EXPECT_EQ(s.service->config()->symbols, (std::vector<std::string>{BTC, ETH}));
  const std::size_t published = s.service->published_total();
  s.until([&] { return s.service->published_total() > published + 5; }, "records after the refusal");

  s.until_time(120s + 100ms);
  EXPECT_EQ(s.lines_with("[HOT-RELOAD]"), (std::vector<std::string>{detected, refused, detected, refused}));
  s.write_config({BTC, SOL}, s.mtime0 + 2);
  s.until_time(180s + 100ms);
  EXPECT_EQ(s.lines_with("[HOT-RELOAD]").back(),
            "[HOT-RELOAD] Config reloaded (no symbol change \u2014 no WS reconnect needed).");
  EXPECT_EQ(s.service->collector(), running);
  EXPECT_EQ(s.service->config()->symbols, (std::vector<std::string>{BTC, SOL}));
}

// A new collector that never builds a frame (its trading symbol is not
// streamed) holds the loop for 30 s at most; the loop then goes on: it beats
// and looks at the settings file again.
TEST(RecorderService, RebuildWaitIsBounded) {
  Service s;
  s.start();
  s.until_time(10s);
  s.write_config({BTC, XRP}, s.mtime0 + 1);
  s.until_time(90s + 100ms);
  EXPECT_EQ(s.lines_with("[HOT-RELOAD] The new collector", true),
            std::vector<std::string>{s.stamp_at(90s) +
                                     "[HOT-RELOAD] The new collector holds 0 of 5 frames after 30.0 s; resuming without them."});
  s.write_config({BTC, ETH}, s.mtime0 + 2);
  s.until_time(120s + 100ms);
  const auto changed = s.lines_with("[HOT-RELOAD] Symbol set changed", true);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed.back().substr(0, 23), s.stamp_at(120s));
  EXPECT_FALSE(s.lines_with("[HEARTBEAT]").empty());
  s.until([&] { return s.collector().frames.size() >= 5; }, "frames again");
}

// An interrupt in the loop: the collector stops, every history write handed
// over before it is finished, the block goes, then the two lines; main ends
// with the cancellation.
TEST(RecorderService, ShutdownFinishesQueuedHistoryWrites) {
  Service s;
  std::atomic<bool> hold{true};
  s.start([&](redede::ServiceOptions& o) {
    o.before_history_write = [&hold] {
      while (hold.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(30ms);  // a slow disk
    };
  });
  s.until([&] { return s.service->published_total() == 4; }, "four records");
  EXPECT_TRUE(s.history().empty());
  EXPECT_TRUE(platform::held_block_exists(s.shm.name));

  hold = false;
  s.interrupt();
  ASSERT_TRUE(s.ended);
  EXPECT_TRUE(is_cancellation(s.end_error));
  const auto lines = s.out.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Service::unstamped(lines[lines.size() - 2]), "Redede shutting down...");
  EXPECT_EQ(Service::unstamped(lines.back()), "Shutdown complete.");
  const auto history = s.history();
  ASSERT_EQ(history.size(), 4u);
  for (std::size_t i = 1; i < history.size(); ++i)
    EXPECT_LT(Json::parse(history[i - 1])["ts"].get<double>(), Json::parse(history[i])["ts"].get<double>());
  EXPECT_FALSE(platform::held_block_exists(s.shm.name));
  EXPECT_FALSE(s.collector().running());
  s.until([&] { return s.streams.open_connections(fake::Route::Public) == 0; }, "streams closed");
}

// Ways the start-up ends: an interrupt before the ready line ends main
// without the shutdown lines (the collector stopped all the same); a missing
// settings file ends it before anything is built.
TEST(RecorderService, StartUpEnds) {
  {
    Service s;
    s.fed = {};  // the stream never delivers a frame
    s.start();
    s.until_time(3s + 500ms);
    EXPECT_EQ(s.lines_with("Frames collected: "),
              (std::vector<std::string>{"Frames collected: 0", "Frames collected: 0", "Frames collected: 0"}));
    s.interrupt();
    EXPECT_TRUE(is_cancellation(s.end_error));
    EXPECT_TRUE(s.lines_with("shutting down").empty());
    EXPECT_TRUE(s.lines_with("Shutdown complete").empty());
    EXPECT_FALSE(s.collector().running());
  }
  {
    Service s;
    fs::remove("velmora.yaml");
    s.start();
    s.until([&] { return s.ended; }, "main ends");
    EXPECT_EQ(error_text(s.end_error), "[Errno 2] No such file or directory: 'velmora.yaml'");
    EXPECT_EQ(s.out.lines().size(), 1u) << s.out.text();  // "Starting Redede Service..." alone
    EXPECT_TRUE(s.fx.requests().empty());
    EXPECT_FALSE(platform::held_block_exists(s.shm.name));
  }
}

}  // namespace
}  // namespace orvane
