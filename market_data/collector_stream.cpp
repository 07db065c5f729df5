// The collector's construction, life (start/stop), reads, candle task and the
// websocket task with its two routed connections.

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "exchange/tls.hpp"
#include "infrastructure/output.hpp"
#include "market_data/collector_exchange.hpp"
#include "market_data/velmora_data_collector.hpp"

namespace orvane {
namespace {

using namespace net::experimental::awaitable_operators;

// Compares against plain ASCII ranges, so the locale has no say. Empty text fails, which is how a
// missing base, quote or settle part is refused.
bool is_upper_alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// "BTC/USDT:USDT" -> "btcusdt". Only symbols of the form BASE/QUOTE[:SETTLE]
// in upper-case letters and digits are accepted: the result goes into the
// stream address.
std::string stream_symbol_of(const std::string& symbol) {
  const auto slash = symbol.find('/');
  const auto colon = symbol.find(':');
  const std::string_view s(symbol);
  // For "BTC/USDT:USDT" the slash is at 3 and the colon at 8, so the parts checked are [0,3),
  // [4,8) and from 9 on. Testing colon > slash first keeps the quote length from wrapping below
  // zero. "BTC/USDT:" fails on its empty settle part.
  const bool ok = slash != std::string::npos && is_upper_alnum(s.substr(0, slash)) &&
                  (colon == std::string::npos
                       ? is_upper_alnum(s.substr(slash + 1))
                       : colon > slash && is_upper_alnum(s.substr(slash + 1, colon - slash - 1)) &&
                             is_upper_alnum(s.substr(colon + 1)));
  if (!ok) throw std::invalid_argument("symbol not accepted for the market-data stream: '" + symbol + "'");
  // The settle part is checked but left out of the result. For "ETH/USDT" the quote ends at 8,
  // giving a length of 8 - 3 - 1 = 4.
  const auto quote_end = colon == std::string::npos ? symbol.size() : colon;
  return lower(s.substr(0, slash)) + lower(s.substr(slash + 1, quote_end - slash - 1));
}

// Needs a non-null exception. The two system_error cases come before std::exception so that the
// line shows the bare code message, without the context that what() may add.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code().message();
  } catch (const std::system_error& err) {
    return err.code().message();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

// Tells whether cancellation was requested for the coroutine, whichever exception came out of the
// interrupted wait.
bool cancelled(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

// Ends the connection with this text in the "WS error/reconnect: " line.
class ConnectionEnd : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// ---- the REST side's do-nothing defaults

net::awaitable<void> CollectorExchange::configure(VelmoraDataCollector&) { co_return; }
net::awaitable<void> CollectorExchange::initialize_books(VelmoraDataCollector&) { co_return; }
net::awaitable<void> CollectorExchange::fetch_htf_candles(VelmoraDataCollector&) { co_return; }
net::awaitable<void> CollectorExchange::reset_symbol(VelmoraDataCollector&, const std::string&) { co_return; }
net::awaitable<std::optional<nlohmann::ordered_json>> CollectorExchange::fetch_balance() { co_return std::nullopt; }
net::awaitable<std::optional<nlohmann::ordered_json>> CollectorExchange::fetch_position(const std::string&) {
  co_return std::nullopt;
}
net::awaitable<void> CollectorExchange::close() { co_return; }

// ---- construction

VelmoraDataCollector::VelmoraDataCollector(net::any_io_executor executor, Clock& clock,
                                           const exchange::Endpoints& endpoints, CollectorSettings settings,
                                           CollectorExchangeFactory make_exchange)
    : api_key(std::move(settings.api_key)),
      api_secret(std::move(settings.api_secret)),
      trading_symbols(std::move(settings.symbols)),
      context_symbols(std::move(settings.context_symbols)),
      testnet(settings.testnet),
      leverage(settings.leverage),
      frame_interval(settings.frame_interval_ms / 1000.0),
      depth_levels(settings.depth_levels),
      ws_seed_snapshot(settings.ws_seed_snapshot),
      first_frame_event(executor),
      executor_(executor),
      clock_(clock),
      endpoints_(endpoints),
      frame_interval_dur_(std::chrono::milliseconds(settings.frame_interval_ms)),
      frame_signal_(executor, net::steady_timer::time_point::max()) {
  // _book_dict casts this value to an unsigned size, where a negative would become a huge count.
  if (depth_levels < 0) throw std::invalid_argument("depth_levels must not be negative");
  // Trading symbols come first, then context symbols, each once: trading {A, B} with context {B,
  // C} gives A, B, C. Frames and stream addresses follow this order.
  for (const auto* list : {&trading_symbols, &context_symbols})
    for (const auto& sym : *list)
      if (std::find(all_symbols.begin(), all_symbols.end(), sym) == all_symbols.end()) all_symbols.push_back(sym);
  for (const auto& sym : all_symbols) {
    // A symbol of an unaccepted form throws here, so construction fails before any connection is
    // tried.
    const std::string stream = stream_symbol_of(sym);
    books[sym];
    marks[sym];
    trades[sym];
    htf_candles[sym];
    last_u[sym] = 0;
    // Both spellings are stored because the lookup is by exact text: the addresses use "btcusdt",
    // while the exchange's events carry "BTCUSDT".
    stream_map[stream] = sym;
    stream_map[upper(stream)] = sym;
  }

  // The test network replaces the configured address. Trailing slashes are removed below because
  // _ws_base adds a path that starts with one.
  stream_root_ = testnet ? std::string(exchange::kTestnetFstreamUrl) : endpoints.fstream_url;
  while (!stream_root_.empty() && stream_root_.back() == '/') stream_root_.pop_back();
  const exchange::Url root = exchange::parse_url(stream_root_);
  if (root.scheme != "ws" && root.scheme != "wss")
    throw exchange::UrlError("market-data stream root is not a websocket address: " + stream_root_);
  // A plain ws root leaves tls_ null, and run_route passes that null on to its connections.
  if (root.tls()) tls_ = std::make_unique<net::ssl::context>(exchange::make_client_tls_context(endpoints.ca_bundle));
  ws_options_.ping_interval = PING_INTERVAL;
  ws_options_.ping_timeout = PING_TIMEOUT;

  // Comes last because the factory receives this collector and may read its settings, as the REST
  // client does. No factory, or one that returns null, leads to the default REST exchange.
  if (make_exchange) exchange = make_exchange(*this);
  if (!exchange) exchange = _make_exchange();
}

VelmoraDataCollector::~VelmoraDataCollector() {
  // A collector destroyed while running: ask its tasks to end. They end at
  // their next wait, which only the loop can run; `stop` is the orderly way.
  if (_task) _task->cancel();
  if (_htf_task) _htf_task->cancel();
}

std::unique_ptr<CollectorExchange> VelmoraDataCollector::_make_exchange() {
  return std::make_unique<RestCollectorExchange>(*this);
}

net::awaitable<void> VelmoraDataCollector::_configure_exchange() { co_await exchange->configure(*this); }

net::awaitable<void> VelmoraDataCollector::initialize_books() { co_await exchange->initialize_books(*this); }

// The symbol is taken by value so that it lives in the coroutine's frame: the exchange gets a
// reference to it that must hold across the waits.
net::awaitable<void> VelmoraDataCollector::_reset_symbol(std::string sym) {
  const double now = clock_.wall();
  // Zero stands for "not logged yet"; measured against the current wall time, it lets a symbol's
  // first reset through the throttle.
  double last = 0.0;
  if (_last_reset_log)
    if (const auto it = _last_reset_log->find(sym); it != _last_reset_log->end()) last = it->second;
  // Only the line is throttled; every call re-seeds.
  if (now - last > RESET_LOG_PERIOD) {
    log("[CRITICAL] Resetting book for " + sym + " due to sequence gap/error. (Suppressing further logs for 5m)");
    if (!_last_reset_log) _last_reset_log.emplace();
    (*_last_reset_log)[sym] = now;
  }
  co_await exchange->reset_symbol(*this, sym);
}

net::awaitable<std::optional<nlohmann::ordered_json>> VelmoraDataCollector::fetch_balance() {
  co_return co_await exchange->fetch_balance();
}

net::awaitable<std::optional<nlohmann::ordered_json>> VelmoraDataCollector::fetch_position(std::string symbol) {
  co_return co_await exchange->fetch_position(symbol);
}

// ---- stream addresses

std::string VelmoraDataCollector::_ws_base(StreamRoute route) const {
  return stream_root_ + (route == StreamRoute::Public ? "/public/stream?streams=" : "/market/stream?streams=");
}

// Joins the stream names with slashes into one address per route. For BTC/USDT and ETH/USDT the
// public one ends in "btcusdt@depth20@100ms/ethusdt@depth20@100ms"; the market one carries two
// names per symbol.
std::string VelmoraDataCollector::_stream_url(StreamRoute route) const {
  std::string url = _ws_base(route);
  bool first = true;
  const auto add = [&](const std::string& name) {
    if (!first) url.push_back('/');
    first = false;
    url += name;
  };
  for (const auto& sym : all_symbols) {
    const std::string s = stream_symbol_of(sym);
    if (route == StreamRoute::Public) {
      // 20 levels whatever depth_levels holds.
      add(s + "@depth20@100ms");
    } else {
      add(s + "@aggTrade");
      add(s + "@markPrice@1s");
    }
  }
  return url;
}

// ---- life

net::awaitable<void> VelmoraDataCollector::connect_ws() { co_await start(); }

net::awaitable<void> VelmoraDataCollector::start() {
  if (_running) co_return;
  // Set before the first wait, so a second start during the setup returns at once instead of
  // spawning a second pair of tasks.
  _running = true;
  co_await _configure_exchange();
  if (ws_seed_snapshot) co_await initialize_books();
  if (!_running) co_return;  // stopped while the exchange side was set up
  log("VelmoraDataCollector connecting WS...");
  _task = TaskHandle::spawn(executor_, _run_ws());
  // A supplied htf_routine replaces the built-in candle loop entirely, its period included.
  _htf_task = TaskHandle::spawn(executor_, htf_routine ? htf_routine() : _run_htf_loop());
}

net::awaitable<void> VelmoraDataCollector::stop() {
  // Cleared first, so that a loop which gets past its wait still ends, and a start still in its
  // setup spawns nothing.
  _running = false;
  for (auto* task : {&_task, &_htf_task}) {
    if (!*task) continue;
    (*task)->cancel();
    // Each task is waited for before its handle is dropped and before the exchange is closed,
    // since the candle task may be in the middle of a request on it.
    co_await (*task)->wait();
    task->reset();
  }
  if (exchange) {
    std::exception_ptr error;
    try {
      co_await exchange->close();
    } catch (...) {
      // The error is kept because co_await is not allowed inside a handler. A failed close is
      // otherwise absorbed; it is passed on only when stop itself was cancelled.
      error = std::current_exception();
    }
    if (error && cancelled(co_await net::this_coro::cancellation_state)) std::rethrow_exception(error);
  }
}

// ---- reads

net::awaitable<FramePtr> VelmoraDataCollector::next_frame(double timeout) {
  // Fixed once, so a wake-up that finds the queue empty does not extend the wait.
  const auto deadline = clock_.steady() + seconds_to_duration(timeout);
  for (;;) {
    // The queue is looked at before the clock, so a waiting frame is returned even with a zero
    // time-out. Null means that the time ran out.
    if (!queue.empty()) {
      FramePtr frame = std::move(queue.front());
      queue.pop_front();
      co_return frame;
    }
    const auto now = clock_.steady();
    if (now >= deadline) co_return nullptr;
    // frame_signal_ is a timer set to the far end of time and used as a signal: publish cancels
    // it, which ends this wait with an error code that is deliberately ignored. The lambda must
    // outlive its coroutine, which reads the captured pointer from it; awaiting the group in the
    // same scope ensures that.
    const auto wait_for_frame = [this]() -> net::awaitable<void> {
      boost::system::error_code ec;
      co_await frame_signal_.async_wait(net::redirect_error(net::use_awaitable, ec));
    };
    // Whichever ends first, a queued frame or the time-out; the loop decides.
    const auto ex = co_await net::this_coro::executor;
    // The first to finish cancels the other, and the group completes once both have ended. The
    // result is not inspected; the next turn checks the queue and the deadline again.
    co_await net::experimental::make_parallel_group(net::co_spawn(ex, wait_for_frame(), net::deferred),
                                                    net::co_spawn(ex, clock_.sleep(deadline - now), net::deferred))
        .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  }
}

// All or nothing: with 3 frames held, asking for 5 gives nullopt, asking for 2 gives the newest
// two, oldest first.
std::optional<std::vector<FramePtr>> VelmoraDataCollector::get_recent_frames(std::size_t n) const {
  if (frames.size() < n) return std::nullopt;
  return std::vector<FramePtr>(frames.end() - static_cast<std::ptrdiff_t>(n), frames.end());
}

// A mark that is missing or not positive falls back to the book's mid. An unknown symbol gives
// 0.0, and find, unlike operator[], adds no entry for it.
double VelmoraDataCollector::get_mark_price(std::string_view symbol) const {
  if (const auto m = marks.find(symbol); m != marks.end() && m->second && m->second->mark_price > 0.0)
    return m->second->mark_price;
  if (const auto b = books.find(symbol); b != books.end()) return b->second.mid();
  return 0.0;
}

// ---- candle task

net::awaitable<void> VelmoraDataCollector::fetch_htf_candles() { co_await exchange->fetch_htf_candles(*this); }

net::awaitable<void> VelmoraDataCollector::_run_htf_loop() {
  while (_running) {
    co_await fetch_htf_candles();
    // The pause starts after the pass ends, so passes do not overlap and a slow one pushes the
    // next back.
    co_await clock_.sleep(HTF_PERIOD);
  }
}

// ---- websocket task

net::awaitable<void> VelmoraDataCollector::_run_ws() {
  // Both routes run at once and share the handlers. A reconnect stays inside its own route; only
  // an exception that leaves one of them cancels the other.
  co_await (run_route(routes_[0]) && run_route(routes_[1]));
}

net::awaitable<void> VelmoraDataCollector::run_route(RouteState& state) {
  // One address for every connection of this task.
  const std::string url = _stream_url(state.route);
  while (_running) {
    // Each attempt gets a new connection object, so nothing carries over from a failed one.
    exchange::WebSocket ws(executor_, clock_, tls_.get(), ws_options_);
    std::exception_ptr failure;
    try {
      co_await ws.connect(url);
      log("WS connected.");
      // Starts the watchdog at the connect, so a connection that delivers nothing at all is also
      // ended.
      state.last_msg = state.opened = clock_.steady();
      while (_running) {
        std::string_view message;
        try {
          // Waits only for what is left of WATCHDOG since the last message arrived, so time spent
          // handling that message counts too.
          message = co_await ws.receive(WATCHDOG - (clock_.steady() - *state.last_msg));
        } catch (const exchange::ReceiveTimeout&) {
          throw ConnectionEnd("WS watchdog timeout");
        }
        state.last_msg = clock_.steady();
        // A handler's throw, such as for a malformed field or level, lands in the catch below and
        // so ends this connection and leads to a reconnect.
        _on_message(message);
        // The handling above never waits, so this holds only if a handler
        // ever blocked the loop for that long.
        if (clock_.steady() - *state.last_msg > WATCHDOG) throw ConnectionEnd("WS watchdog timeout");
        // Checked only after a message; a silent connection is ended by the watchdog instead.
        // Throwing sends the planned reconnect through the same close, log line and pause as an
        // error.
        if (clock_.steady() - *state.opened > PROACTIVE_RECONNECT) {
          log("Proactive 23h Reconnect...");
          throw ConnectionEnd("Scheduled 23h Reconnect");
        }
      }
    } catch (...) {
      // Only stored here, because the close and the pause below have to be awaited outside the
      // handler.
      failure = std::current_exception();
    }
    // Cancellation (stop) is no error: the task ends here, and the
    // connection is dropped with `ws`.
    if (failure && cancelled(co_await net::this_coro::cancellation_state)) std::rethrow_exception(failure);
    co_await ws.close();
    if (failure) {
      log("WS error/reconnect: " + error_text(failure));
      // Keeps an endpoint that fails at once from being retried in a tight loop.
      co_await clock_.sleep(ERROR_PAUSE);
    }
  }
}

void VelmoraDataCollector::_on_message(std::string_view message) {
  const EventFields& event = decoder_.decode_message(message);
  // Counts each message that decoded, including types that no branch below handles.
  ++messages_handled;
  if (event.present && event.e.kind == FieldValue::Kind::Text) {
    const std::string_view type = event.e.text;
    if (type == "depthUpdate") {
      _handle_depth(event);
    } else if (type == "aggTrade") {
      _handle_trade(event);
    } else if (type == "markPriceUpdate") {
      if (!_logged_mark) {
        // Logged before the handler runs, so the line appears even if a field of that event is
        // then refused.
        log("First mark event: " + decoder_.event_text(message));
        _logged_mark = true;
      }
      _handle_mark(event);
    }
  }

  // Frames are driven by messages on either route, not by a timer: with no traffic none is built.
  // A handler that throws skips this attempt.
  const auto now = clock_.steady();
  if (!_last_frame_ts || now - *_last_frame_ts >= frame_interval_dur_) {
    // The attempt counts whether or not it yields a frame.
    _last_frame_ts = now;
    if (FramePtr frame = _build_frame(clock_.wall())) publish(frame);
  }
}

void VelmoraDataCollector::publish(const FramePtr& frame) {
  if (!first_frame_event.is_set()) first_frame_event.set();
  // When the queue is full, the new frame is left out of it and the older ones stay, but it still
  // enters the history below. The push comes before the cancel so that the woken reader finds the
  // frame.
  if (queue.size() < QUEUE_CAPACITY) {
    queue.push_back(frame);
    frame_signal_.cancel();
  }
  frames.push_back(frame);
  if (frames.size() > FRAMES_LIMIT) frames.erase(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(FRAMES_KEEP));
}

}  // namespace orvane
