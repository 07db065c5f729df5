#include "tests/fake_exchange/streams/stream_server.hpp"

#include <array>
#include <deque>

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
  return stream.find("@depth") != std::string_view::npos ? Route::Public : Route::Market;
}

}  // namespace

struct Session {
  Session(tcp::socket socket, Route r, std::vector<std::string> s)
      : ws(std::move(socket)), route(r), streams(std::move(s)), wake(ws.get_executor(), net::steady_timer::time_point::max()) {}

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
  bool silent = false;
  bool unresponsive = false;
  bool stopped = false;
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
    session->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           websocket::stream_base::none(), false});
    co_await session->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec || core->stopped) co_return;
    const auto r = index_of(route);
    ++core->accepted[r];
    core->requested[r].push_back(std::move(streams));
    core->sessions.push_back(session);
    std::weak_ptr<Core> weak = core;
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

  static net::awaitable<void> writer(std::shared_ptr<Core> core, std::shared_ptr<Session> s) {
    while (s->open) {
      if (s->outbox.empty()) {
        boost::system::error_code ec;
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

  static net::awaitable<void> generate(std::shared_ptr<Core> core, GeneratorSettings settings) {
    MarketScript script(settings.symbols, settings.seed);
    const auto start = core->clock.steady();
    auto next_depth = start;
    auto next_mark = start;
    double trade_credit = 0.0;
    for (;;) {
      const auto now = core->clock.steady();
      if (now >= next_depth) {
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

void StreamServer::start_generator(GeneratorSettings settings) {
  stop_generator();
  core_->generator_cancel = std::make_unique<net::cancellation_signal>();
  net::co_spawn(core_->ioc, Core::generate(core_, std::move(settings)),
                net::bind_cancellation_slot(core_->generator_cancel->slot(), net::detached));
}

void StreamServer::stop_generator() {
  if (core_->generator_cancel) {
    core_->generator_cancel->emit(net::cancellation_type::terminal);
    // The signal must outlive the generator's last wake; the core keeps it.
    core_->retired_signals.push_back(std::move(core_->generator_cancel));
  }
}

}  // namespace orvane::fake
