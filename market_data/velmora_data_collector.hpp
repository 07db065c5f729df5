#pragma once
// velmora_data_collector: the recorder's market-data collector.
//
// Keeps, for every followed symbol (the trading symbols and the context
// symbols), the live order book, the latest mark record, the trades not yet
// put into a frame and the latest candle records, fed by the exchange's
// combined market-data websocket streams, and builds a `Frame` of all of them
// at most once per frame interval (100 ms in the recorder).
//
// Threading: everything runs on the owner's one event loop (one
// io_context thread, coroutines). The handling of one message never waits,
// so the owner's own tasks (the recorder service reading `frames`, `marks`,
// `get_recent_frames`) see the state between two messages; there is no lock.
// Touch the public state from that loop only.
//
// Routed streams. The exchange serves depth streams only on
// `<root>/public/stream?streams=...` and aggregate trades and mark prices
// only on `<root>/market/stream?streams=...`, where root is
// `Endpoints::fstream_url` (VELMORA_FSTREAM_URL; the test network's root when
// `testnet` is set). The collector's single combined stream
// `<root>/stream?streams=<s>@depth20@100ms/<s>@aggTrade/<s>@markPrice@1s/...`
// is therefore split by stream kind: `_stream_url(StreamRoute::Public)` asks
// for every symbol's "@depth20@100ms" stream, `_stream_url(StreamRoute::Market)`
// for every symbol's "@aggTrade" and "@markPrice@1s" streams, each list in
// `all_symbols` order. The websocket task (`_run_ws`) keeps one connection
// per route, each with the whole connection rules (receive deadline of
// 10.0 s, scheduled reconnect after 82800 s, "WS error/reconnect: " and a new
// connection 2.0 s later), both feeding the same state; the frame cadence is
// shared and runs after every message of either route.
//
// Time: the injected Clock's wall time stamps frames and log lines; its
// steady time measures every interval (frame cadence, receive deadline,
// 23-hour reconnect, "[L2 CHECK]" period), so a step of the wall clock
// neither stops frames nor ends a connection.
//
// The REST side (seam). Leverage set-up, REST depth seeding, the candle pass,
// the re-seeding of one book, the account queries and closing the REST
// client belong to a `CollectorExchange`, made at construction by the
// factory given to the constructor; without a factory, `_make_exchange`
// gives the real one (`RestCollectorExchange`, collector_exchange.hpp: an
// exchange::Client with the collector's key and secret, request pacing, the
// broker identifier of the endpoint settings, the test network's REST base
// when `testnet` is set):
//   start -> exchange->configure(*this)         (_configure_exchange)
//         -> exchange->initialize_books(*this)  (initialize_books, when ws_seed_snapshot)
//   candle loop pass -> exchange->fetch_htf_candles(*this)
//   _reset_symbol    -> exchange->reset_symbol(*this, sym), after the
//                       collector's own throttled "[CRITICAL]" line
//   fetch_balance / fetch_position -> the same names on the exchange side
//   stop  -> exchange->close()                  (errors ignored)
// The candle task runs `htf_routine` when the owner set one before `start`
// (the recorder sets one that only sleeps), else `_run_htf_loop`. Seeding
// writes a book with `books[sym].apply_snapshot(bids, asks)` (levels as
// texts or numbers, `RawLevel`) and may set `last_u[sym]`; candles go into
// `htf_candles[sym].set(timeframe, record)`.
//
// Lifetime: call `stop` and let the loop finish it before destroying a
// started collector; its tasks refer to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/websocket.hpp"
#include "market_data/frame.hpp"
#include "market_data/order_book.hpp"
#include "market_data/stream_decoder.hpp"
#include "market_data/tasks.hpp"
#include "platform/clock.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvane {

namespace net = boost::asio;

class VelmoraDataCollector;

// The collector's REST side; see the header comment. Every operation of this
// base does nothing. An implementation reports and absorbs its own failures
// (only a cancellation may leave `configure`, `initialize_books` and
// `fetch_htf_candles`).
class CollectorExchange {
 public:
  virtual ~CollectorExchange() = default;
  // Leverage on every trading symbol.
  virtual net::awaitable<void> configure(VelmoraDataCollector& collector);
  // A REST depth snapshot per symbol into `books` (apply_snapshot) and `last_u`.
  virtual net::awaitable<void> initialize_books(VelmoraDataCollector& collector);
  // One pass of the candle loop into `htf_candles`.
  virtual net::awaitable<void> fetch_htf_candles(VelmoraDataCollector& collector);
  // Re-seeds one symbol's book (and `last_u`) from a REST snapshot; reports
  // its own failure.
  virtual net::awaitable<void> reset_symbol(VelmoraDataCollector& collector, const std::string& sym);
  // The account queries: the client's result, or nothing on any failure.
  virtual net::awaitable<std::optional<nlohmann::ordered_json>> fetch_balance();
  virtual net::awaitable<std::optional<nlohmann::ordered_json>> fetch_position(const std::string& symbol);
  // Closes the client.
  virtual net::awaitable<void> close();
};

using CollectorExchangeFactory = std::function<std::unique_ptr<CollectorExchange>(VelmoraDataCollector&)>;

enum class StreamRoute { Public, Market };

// The constructor's arguments, by name.
struct CollectorSettings {
  std::string api_key;
  std::string api_secret;
  std::vector<std::string> symbols;          // trading symbols, unified ("BTC/USDT:USDT")
  std::vector<std::string> context_symbols;  // streamed and framed, not traded
  bool testnet = false;
  int leverage = 10;
  int frame_interval_ms = 100;
  int depth_levels = 20;
  bool ws_seed_snapshot = true;
};

// The collector's log stamp: UTC "%Y-%m-%dT%H:%M:%S", no zone letter.
std::string ts(const Clock& clock = system_clock());
std::string ts(double wall_seconds);

class VelmoraDataCollector {
 public:
  template <class V>
  using SymbolMap = std::map<std::string, V, std::less<>>;

  static constexpr std::size_t QUEUE_CAPACITY = 5000;
  static constexpr std::size_t FRAMES_LIMIT = 5000;  // past this, `frames` is cut ...
  static constexpr std::size_t FRAMES_KEEP = 4000;   // ... to its newest 4000
  static constexpr std::size_t TRADES_LIMIT = 400;   // past this, pending trades are cut ...
  static constexpr std::size_t TRADES_KEEP = 300;    // ... to their newest 300
  static constexpr std::chrono::seconds WATCHDOG{10};
  static constexpr std::chrono::seconds PROACTIVE_RECONNECT{82800};
  static constexpr std::chrono::seconds ERROR_PAUSE{2};
  static constexpr std::chrono::seconds L2_CHECK_PERIOD{60};
  static constexpr std::chrono::seconds HTF_PERIOD{30};
  static constexpr std::chrono::seconds PING_INTERVAL{20};
  static constexpr std::chrono::seconds PING_TIMEOUT{60};
  static constexpr double RESET_LOG_PERIOD = 300.0;  // seconds between two "[CRITICAL] Resetting book" lines

  // Throws std::invalid_argument for a symbol that is not of the form
  // BASE/QUOTE or BASE/QUOTE:SETTLE (upper-case letters and digits; it would
  // reach the stream address) or a negative `depth_levels`, UrlError for a
  // stream root that is neither wss:// nor loopback ws://, and the TLS
  // context's error for a CA bundle that cannot be loaded.
  VelmoraDataCollector(net::any_io_executor executor, Clock& clock, const exchange::Endpoints& endpoints,
                       CollectorSettings settings, CollectorExchangeFactory make_exchange = {});
  ~VelmoraDataCollector();
  VelmoraDataCollector(const VelmoraDataCollector&) = delete;
  VelmoraDataCollector& operator=(const VelmoraDataCollector&) = delete;

  // ---- REST side (seam)
  // The real REST side; a failure to create its client reaches the caller.
  std::unique_ptr<CollectorExchange> _make_exchange();
  net::awaitable<void> _configure_exchange();
  net::awaitable<void> initialize_books();
  // Re-seeds one book from a REST snapshot. Prints "[CRITICAL] Resetting
  // book for <sym> ..." at most once per 300 s of wall time per symbol;
  // every call re-seeds. Nothing in the recorder calls it.
  net::awaitable<void> _reset_symbol(std::string sym);
  // The client's balance result, or nothing on any failure; prints nothing.
  net::awaitable<std::optional<nlohmann::ordered_json>> fetch_balance();
  // The first position record of `symbol`, or nothing (no position record,
  // or any failure); prints nothing.
  net::awaitable<std::optional<nlohmann::ordered_json>> fetch_position(std::string symbol);

  // ---- stream addresses
  // "<root>/public/stream?streams=" or "<root>/market/stream?streams=".
  std::string _ws_base(StreamRoute route) const;
  // The base followed by the route's stream names joined with "/".
  std::string _stream_url(StreamRoute route) const;

  // ---- life
  net::awaitable<void> connect_ws();  // awaits start
  // Sets up the exchange side, then starts the websocket task and the candle
  // task and returns; a second start does nothing.
  net::awaitable<void> start();
  // Clears the running flag, cancels and awaits both tasks, closes the REST
  // client. Keeps every piece of collected state.
  net::awaitable<void> stop();
  bool running() const { return _running; }

  // ---- reads
  // The oldest queued frame, waiting up to `timeout` seconds; null when none
  // arrives in time.
  net::awaitable<FramePtr> next_frame(double timeout = 1.0);
  // The newest n frames, oldest first (shared, not copied), once at least n
  // are held; nothing before.
  std::optional<std::vector<FramePtr>> get_recent_frames(std::size_t n) const;
  // The mark price when the symbol has one above 0, else its book's mid
  // (0.0 while a side is empty), else 0.0 for a symbol not followed.
  double get_mark_price(std::string_view symbol) const;

  // ---- candle task
  net::awaitable<void> fetch_htf_candles();
  net::awaitable<void> _run_htf_loop();

  // ---- websocket task
  net::awaitable<void> _run_ws();
  // One message of either route: decode, dispatch, then a frame attempt when
  // one frame interval has passed since the last attempt. Throws (ending the
  // connection) for a message that is not a JSON object and for a handler
  // failure.
  void _on_message(std::string_view message);

  // ---- market state (event handlers, frame builder)
  // The unified symbol for a stream symbol ("btcusdt" or "BTCUSDT"), or null.
  const std::string* _get_symbol_from_stream(std::string_view stream_symbol) const;
  // Each handler takes an event map, as JSON text or as decoded fields. A
  // value that does not read as a number, or a depth level that is not a
  // pair of finite numbers, throws and changes nothing (a depth event that
  // fails neither advances `last_u` nor touches the book).
  void _handle_depth(std::string_view event_json);
  void _handle_trade(std::string_view event_json);
  void _handle_mark(std::string_view event_json);
  void _handle_depth(const EventFields& event);
  void _handle_trade(const EventFields& event);
  void _handle_mark(const EventFields& event);
  BookRecord _book_dict(const OrderBook& ob) const;
  // A frame of every followed symbol at `ts_now`, or null while a trading
  // symbol's book has no mid above 0 (then nothing changes).
  FramePtr _build_frame(double ts_now);

  // ---- configuration (as constructed)
  std::string api_key;
  std::string api_secret;  // handed to the REST side only; never printed
  std::vector<std::string> trading_symbols;
  std::vector<std::string> context_symbols;
  std::vector<std::string> all_symbols;  // trading then context symbols, each once
  bool testnet = false;
  int leverage = 10;
  double frame_interval = 0.1;  // seconds
  int depth_levels = 20;
  bool ws_seed_snapshot = true;

  // ---- state (event loop only)
  SymbolMap<OrderBook> books;
  SymbolMap<std::optional<MarkRecord>> marks;  // nothing before the first mark event
  SymbolMap<std::vector<TradeRecord>> trades;  // pending: since the last frame, oldest first
  SymbolMap<HtfCandles> htf_candles;
  SymbolMap<std::int64_t> last_u;  // last accepted depth update id
  SymbolMap<std::string> stream_map;  // "btcusdt" and "BTCUSDT" -> "BTC/USDT:USDT"
  std::deque<FramePtr> queue;         // for next_frame; at most QUEUE_CAPACITY
  std::deque<FramePtr> frames;        // oldest first
  std::optional<Clock::time_point> last_depth_log;  // steady time of the last "[L2 CHECK]" line
  std::size_t messages_handled = 0;  // stream messages of both routes decoded and handled
  OneShotEvent first_frame_event;
  std::unique_ptr<CollectorExchange> exchange;
  // Wall time of each symbol's last "[CRITICAL] Resetting book" line;
  // created by the first such line, never cleared.
  std::optional<SymbolMap<double>> _last_reset_log;
  // Replaces `_run_htf_loop` as the candle task when set before `start`.
  std::function<net::awaitable<void>()> htf_routine;

  Clock& clock() const { return clock_; }
  const net::any_io_executor& executor() const { return executor_; }
  const exchange::Endpoints& endpoints() const { return endpoints_; }

 private:
  struct RouteState {
    StreamRoute route;
    std::optional<Clock::time_point> last_msg;  // last message, or the connection's opening
    std::optional<Clock::time_point> opened;
  };

  net::awaitable<void> run_route(RouteState& state);
  void publish(const FramePtr& frame);
  void log(std::string_view text) const;

  net::any_io_executor executor_;
  Clock& clock_;
  exchange::Endpoints endpoints_;
  std::string stream_root_;
  std::unique_ptr<net::ssl::context> tls_;
  exchange::WebSocketOptions ws_options_;
  Clock::duration frame_interval_dur_;

  std::optional<TaskHandle> _task;
  std::optional<TaskHandle> _htf_task;
  bool _running = false;
  bool _logged_mark = false;
  std::optional<Clock::time_point> _last_frame_ts;  // steady time of the last frame attempt
  RouteState routes_[2] = {{StreamRoute::Public, {}, {}}, {StreamRoute::Market, {}, {}}};
  StreamDecoder decoder_;
  net::steady_timer frame_signal_;  // cancelled whenever a frame is queued
};

}  // namespace orvane
