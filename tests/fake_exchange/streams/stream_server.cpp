/*
 * Serves WebSocket market-data streams on a loopback port and pushes events to the sessions that
 * asked for them. accept_loop() starts one serve() per socket, which answers a control request or
 * upgrades the connection; then serve() reads while a separate writer() drains that session's
 * outbox. push() and push_raw() only queue text and wake the writer, and generate() feeds push()
 * from a MarketScript on the given clock. The state sits in Core, which the coroutines share by
 * pointer and touch without a lock, so calls and coroutines must run one at a time, as with one
 * thread running the io_context.
 */
#include "tests/fake_exchange/streams/stream_server.hpp"

#include <array>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::fake {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::size_t index_of(Route r) { return static_cast<std::size_t>(r); }

// The route that serves a stream, as the exchange splits them.
Route serving_route(std::string_view stream) {
  // "btcusdt@depth20@100ms" goes to Public, "btcusdt@aggTrade" and "btcusdt@markPrice@1s" to
  // Market. Unrouted is never returned, so push() does not reach sessions on /stream; push_raw()
  // can.
  return stream.find("@depth") != std::string_view::npos ? Route::Public : Route::Market;
}

}  // namespace

// One upgraded connection, shared by its reader in serve(), its writer() and the core's list; it
// lives until the last of them lets go. The timer is set to the far end of time, so in practice a
// wait on it ends by cancel() alone.
struct Session {
  Session(tcp::socket socket, Route r, std::vector<std::string> s)
      : ws(std::move(socket)), route(r), streams(std::move(s)), wake(ws.get_executor(), net::steady_timer::time_point::max()) {}

  // `open` is cleared first, so a second call returns at once. The socket goes down without a
  // WebSocket close frame, a pending read or write fails, and the cancelled timer lets an idle
  // writer() leave its loop. Removing the session from the core's list is left to the caller.
  void close() {
    if (!open) return;
    open = false;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    wake.cancel();
  }

  bool wants(std::string_view stream) const {
    for (const auto& s : streams)
      if (s == stream) return true;
    return false;
  }

  websocket::stream<tcp::socket> ws;
  Route route;
  std::vector<std::string> streams;
  std::deque<std::string> outbox;
  net::steady_timer wake;  // cancelled when the outbox gains a message or the session closes
  bool open = true;
};

struct StreamServer::Core : std::enable_shared_from_this<Core> {
  Core(net::io_context& ioc, Clock& c) : ioc(ioc), clock(c), acceptor(ioc) {}

  net::io_context& ioc;
  Clock& clock;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Makes push() and push_raw() queue nothing; connections stay open and reads go on, so pings are
  // still answered.
  bool silent = false;
  // Looked at once per session, right after its handshake; sessions already being read are not
  // affected.
  bool unresponsive = false;
  bool stopped = false;
  bool control = false;
  // Marks told since the generator's last step, by exchange symbol.
  std::map<std::string, double, std::less<>> told_marks;
  std::vector<std::shared_ptr<Session>> sessions;  // open ones
  std::array<std::size_t, 3> accepted{};
  std::array<std::size_t, 3> ping_count{};
  std::array<std::size_t, 3> sent{};
  std::array<std::vector<std::vector<std::string>>, 3> requested;
  std::unique_ptr<net::cancellation_signal> generator_cancel;
  // Signals of stopped generators: a signal must outlive its task's last
  // wake-up, which comes after the stop.
  std::vector<std::unique_ptr<net::cancellation_signal>> retired_signals;

  void forget(const std::shared_ptr<Session>& s) {
    std::erase(sessions, s);
  }

  // Counts the message when it is queued, not when it is written. Cancelling the timer wakes a
  // waiting writer(); with no wait pending it has no effect, and the writer finds the message when
  // it next looks at the outbox.
  void send(Session& s, std::string text) {
    if (!s.open) return;
    s.outbox.push_back(std::move(text));
    s.wake.cancel();
    ++sent[index_of(s.route)];
  }

  static net::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await core->acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec || core->stopped) co_return;
      net::co_spawn(core->ioc, serve(core, std::move(socket)), net::detached);
    }
  }

  static net::awaitable<void> serve(std::shared_ptr<Core> core, tcp::socket socket) {
    // Without it a small frame after a pong waits for the peer's delayed
    // ACK (tens of milliseconds), which virtual time would outrun.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;

    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    if (core->control && path.starts_with("/_fake/") && !websocket::is_upgrade(req)) {
      // Named first: GCC 12 destroys a temporary made in a co_await operand twice.
      const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
      co_await answer_control(core, socket, req, path, query);
      co_return;
    }
    Route route;
    if (path == "/public/stream")
      route = Route::Public;
    else if (path == "/market/stream")
      route = Route::Market;
    else if (path == "/stream")
      route = Route::Unrouted;
    else {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found";
      res.prepare_payload();
      co_await http::async_write(socket, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    std::vector<std::string> streams;
    if (q != std::string::npos) {
      std::string_view query = std::string_view(target).substr(q + 1);
      // Only a query that begins with streams= is read:
      // "streams=btcusdt@aggTrade/btcusdt@markPrice@1s" gives two names, taken without
      // percent-decoding. With no names the session is still accepted, but push() does not reach
      // it.
      if (query.starts_with("streams=")) {
        query.remove_prefix(8);
        while (!query.empty()) {
          const auto slash = query.find('/');
          streams.emplace_back(query.substr(0, slash));
          if (slash == std::string_view::npos) break;
          query.remove_prefix(slash + 1);
        }
      }
    }

    auto session = std::make_shared<Session>(std::move(socket), route, streams);
    // No idle timeout and no keep-alive pings, so the server does not end a session for being
    // quiet.
    session->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           websocket::stream_base::none(), false});
    co_await session->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    // stop() may have run during the handshake and cleared the list; a session added now would be
    // missed by it.
    if (ec || core->stopped) co_return;
    const auto r = index_of(route);
    ++core->accepted[r];
    core->requested[r].push_back(std::move(streams));
    core->sessions.push_back(session);
    // The core owns the session and the session owns this callback, so a strong pointer here would
    // form a cycle.
    std::weak_ptr<Core> weak = core;
    // Beast runs this inside reads and answers pings itself; it is set before the first read so
    // that none goes uncounted.
    session->ws.control_callback([weak, r](websocket::frame_type kind, beast::string_view) {
      if (auto c = weak.lock(); c && kind == websocket::frame_type::ping) ++c->ping_count[r];
    });
    net::co_spawn(core->ioc, writer(core, session), net::detached);
    if (core->unresponsive) co_return;  // the writer keeps the session; nobody reads

    beast::flat_buffer incoming;
    for (;;) {
      co_await session->ws.async_read(incoming, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      incoming.consume(incoming.size());
    }
    session->close();
    core->forget(session);
  }

  // One control request: the action, a JSON answer, then the connection
  // closes.
  static net::awaitable<void> answer_control(std::shared_ptr<Core> core, tcp::socket& socket,
                                             const http::request<http::string_body>& req, const std::string& path,
                                             const std::string& query) {
    // Gives the first value for a key, without percent-decoding; a key with no "=" counts as
    // present and empty, a missing key gives nothing.
    const auto param = [&](std::string_view key) -> std::optional<std::string> {
      std::string_view rest = query;
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        const auto eq = part.find('=');
        if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
      return std::nullopt;
    };
    const auto counts = [&](const std::array<std::size_t, 3>& v) {
      return "{\"public\": " + std::to_string(v[0]) + ", \"market\": " + std::to_string(v[1]) +
             ", \"unrouted\": " + std::to_string(v[2]) + "}";
    };
    const auto route_named = [](std::string_view name) -> std::optional<Route> {
      if (name == "public") return Route::Public;
      if (name == "market") return Route::Market;
      if (name == "unrouted") return Route::Unrouted;
      return std::nullopt;
    };

    http::status status = http::status::ok;
    std::string body = "{\"ok\": true}";
    const std::string what = path.substr(7);
    if (what == "mark") {
      const auto symbol = param("symbol");
      const auto price = param("price");
      char* end = nullptr;
      const double value = price ? std::strtod(price->c_str(), &end) : 0.0;
      // `end` is set only when there is a price, so !price is tested first. An `end` still at the
      // start means no number was read, and !(value > 0) rejects NaN as well.
      if (!symbol || !price || end == price->c_str() || !(value > 0)) {
        status = http::status::bad_request;
        body = "{\"error\": \"mark needs symbol and a positive price\"}";
      } else {
        core->told_marks[*symbol] = value;
      }
    } else if (what == "silent") {
      const auto on = param("on");
      core->silent = on && (*on == "true" || *on == "1");
    } else if (what == "drop") {
      const auto route = route_named(param("route").value_or(""));
      if (!route) {
        status = http::status::bad_request;
        body = "{\"error\": \"drop needs route=public|market|unrouted\"}";
      } else {
        std::size_t dropped = 0;
        // Loops over a copy, since forget() erases from the real list.
        for (const auto& s : std::vector<std::shared_ptr<Session>>(core->sessions)) {
          if (s->route != *route || !s->open) continue;
          s->close();
          core->forget(s);
          ++dropped;
        }
        body = "{\"dropped\": " + std::to_string(dropped) + "}";
      }
    } else if (what == "stats") {
      std::array<std::size_t, 3> open{};
      for (const auto& s : core->sessions) open[index_of(s->route)] += s->open;
      body = "{\"connections\": " + counts(core->accepted) + ", \"open\": " + counts(open) +
             ", \"messages\": " + counts(core->sent) + ", \"pings\": " + counts(core->ping_count) + "}";
    } else {
      status = http::status::not_found;
      body = "{\"error\": \"unknown control path\"}";
    }

    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(socket, res, net::redirect_error(net::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // The one place that writes messages to an upgraded session, as Beast allows a single write at a
  // time. It sends the outbox in order until the session closes; what is still queued then is
  // dropped.
  static net::awaitable<void> writer(std::shared_ptr<Core> core, std::shared_ptr<Session> s) {
    while (s->open) {
      if (s->outbox.empty()) {
        boost::system::error_code ec;
        // The wait ends with an error when cancelled, which is the normal wake-up here, so `ec` is
        // ignored and the loop looks again.
        co_await s->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      const std::string text = std::move(s->outbox.front());
      s->outbox.pop_front();
      s->ws.text(true);
      boost::system::error_code ec;
      co_await s->ws.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
      if (ec) s->close();
    }
    core->forget(s);
  }

  // Queues the event for the open sessions on the serving route that named this stream, and
  // returns how many there were. The envelope is built at the first match and reused for the rest.
  std::size_t push(std::string_view stream, std::string_view data) {
    if (silent) return 0;
    const Route route = serving_route(stream);
    std::string text;
    std::size_t reached = 0;
    for (const auto& s : sessions) {
      if (s->route != route || !s->open || !s->wants(stream)) continue;
      if (text.empty()) text = envelope(stream, data);
      send(*s, text);
      ++reached;
    }
    return reached;
  }

  // Sends a scripted market until cancelled; the loop has no exit of its own. Both schedules start
  // now, so the first pass sends depth, trades and marks. Events are drawn even when nobody
  // listens or silence is on, so ids go on growing and the random sequence does not depend on the
  // clients.
  static net::awaitable<void> generate(std::shared_ptr<Core> core, GeneratorSettings settings) {
    MarketScript script(settings.symbols, settings.seed);
    script.set_walk(settings.walk_ticks);
    const auto start = core->clock.steady();
    auto next_depth = start;
    auto next_mark = start;
    double trade_credit = 0.0;
    for (;;) {
      // Applied before anything is drawn, so the next book, trades and marks start from the told
      // price. Prices for symbols not in the script are dropped by the clear().
      for (const auto& [symbol, price] : core->told_marks)
        for (std::size_t i = 0; i < script.symbols().size(); ++i)
          if (script.symbols()[i] == symbol) script.set_mid(i, price);
      core->told_marks.clear();
      const auto now = core->clock.steady();
      if (now >= next_depth) {
        // Carries the fraction over: 1.25 trades per depth event gives 1, 1, 1, then 2.
        trade_credit += settings.trades_per_depth;
        const int trades = static_cast<int>(trade_credit);
        trade_credit -= trades;
        for (std::size_t i = 0; i < script.symbols().size(); ++i) {
          const auto s = script.stream_symbol(i);
          core->push(depth_stream(s), depth_event(script.symbols()[i], script.next_depth(i)));
          for (int k = 0; k < trades; ++k)
            core->push(trade_stream(s), trade_event(script.symbols()[i], script.next_trade(i)));
        }
        next_depth += settings.depth_period;
      }
      if (now >= next_mark) {
        for (std::size_t i = 0; i < script.symbols().size(); ++i)
          core->push(mark_stream(script.stream_symbol(i)), mark_event(script.symbols()[i], script.next_mark(i)));
        next_mark += settings.mark_period;
      }
      const auto wake = std::min(next_depth, next_mark);
      script.advance_ms(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
      co_await core->clock.sleep(wake - now);
    }
  }
};

// Port 0 lets the system choose a free port, which can be read only after bind(). The socket
// already listens when the constructor returns, so clients can connect before the io_context runs;
// they are served once it does.
StreamServer::StreamServer(net::io_context& ioc, Clock& clock) : core_(std::make_shared<Core>(ioc, clock)) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  core_->acceptor.open(endpoint.protocol());
  core_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  core_->acceptor.bind(endpoint);
  core_->acceptor.listen();
  core_->port = core_->acceptor.local_endpoint().port();
  net::co_spawn(ioc, Core::accept_loop(core_), net::detached);
}

StreamServer::~StreamServer() { stop(); }

// Final, as the acceptor is not reopened. `stopped` is set first for coroutines that resume later.
// The destructor calls this too, and a second run finds nothing left to close.
void StreamServer::stop() {
  core_->stopped = true;
  stop_generator();
  boost::system::error_code ec;
  core_->acceptor.close(ec);
  for (const auto& s : std::vector<std::shared_ptr<Session>>(core_->sessions)) s->close();
  core_->sessions.clear();
}

std::uint16_t StreamServer::port() const { return core_->port; }

std::string StreamServer::root_url() const { return "ws://127.0.0.1:" + std::to_string(core_->port); }

std::size_t StreamServer::push(std::string_view stream, std::string_view data_json) { return core_->push(stream, data_json); }

// Expects the stream symbol in lower case: the stream name uses it as given, while the event
// carries it in upper case, so "btcusdt" gives "btcusdt@depth20@100ms" and "BTCUSDT".
std::size_t StreamServer::push_depth(std::string_view s, const DepthUpdate& d) {
  std::string symbol(s);
  for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return push(depth_stream(s), depth_event(symbol, d));
}

std::size_t StreamServer::push_trade(std::string_view s, const AggTrade& t) {
  std::string symbol(s);
  for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return push(trade_stream(s), trade_event(symbol, t));
}

std::size_t StreamServer::push_mark(std::string_view s, const MarkPrice& m) {
  std::string symbol(s);
  for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return push(mark_stream(s), mark_event(symbol, m));
}

// Sends the text as it is, with no envelope, to each open session on the route whatever streams it
// named. Silence holds it back like any other push.
std::size_t StreamServer::push_raw(Route route, std::string text) {
  if (core_->silent) return 0;
  std::size_t reached = 0;
  for (const auto& s : core_->sessions) {
    if (s->route != route || !s->open) continue;
    core_->send(*s, text);
    ++reached;
  }
  return reached;
}

void StreamServer::set_silent(bool silent) { core_->silent = silent; }

void StreamServer::set_unresponsive(bool unresponsive) { core_->unresponsive = unresponsive; }

std::size_t StreamServer::drop_connections(Route route) {
  std::size_t dropped = 0;
  for (const auto& s : std::vector<std::shared_ptr<Session>>(core_->sessions)) {
    if (s->route != route || !s->open) continue;
    s->close();
    core_->forget(s);
    ++dropped;
  }
  return dropped;
}

std::size_t StreamServer::connections(Route route) const { return core_->accepted[index_of(route)]; }

std::size_t StreamServer::open_connections(Route route) const {
  std::size_t n = 0;
  for (const auto& s : core_->sessions) n += s->route == route && s->open;
  return n;
}

std::vector<std::vector<std::string>> StreamServer::requested_streams(Route route) const {
  return core_->requested[index_of(route)];
}

std::size_t StreamServer::pings(Route route) const { return core_->ping_count[index_of(route)]; }

std::size_t StreamServer::messages_sent(Route route) const { return core_->sent[index_of(route)]; }

// Stops a running generator first, so that two do not feed the sessions. The slot ties the new
// coroutine to the signal that stop_generator() emits.
void StreamServer::start_generator(GeneratorSettings settings) {
  stop_generator();
  core_->generator_cancel = std::make_unique<net::cancellation_signal>();
  net::co_spawn(core_->ioc, Core::generate(core_, std::move(settings)),
                net::bind_cancellation_slot(core_->generator_cancel->slot(), net::detached));
}

void StreamServer::set_mark(std::string_view symbol, double price) {
  // Takes the exchange symbol ("BTCUSDT"), since generate() compares it with the script's. The
  // price waits for the generator's next step, and a later one for the same symbol replaces it.
  core_->told_marks[std::string(symbol)] = price;
}

void StreamServer::enable_control() { core_->control = true; }

void StreamServer::stop_generator() {
  if (core_->generator_cancel) {
    // Coroutines from co_spawn accept terminal cancellation by default. Moving the pointer away
    // afterwards leaves it null, so a second call does nothing.
    core_->generator_cancel->emit(net::cancellation_type::terminal);
    // The signal must outlive the generator's last wake; the core keeps it.
    core_->retired_signals.push_back(std::move(core_->generator_cancel));
  }
}

}  // namespace orvane::fake
