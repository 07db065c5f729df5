#include "exchange/http.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "exchange/errors.hpp"
#include "exchange/http_io.hpp"
#include "exchange/resolver.hpp"
#include "exchange/tls.hpp"

namespace orvane::exchange {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// An idle connection older than this is not reused; the exchange's front
// ends drop idle connections after about a minute.
constexpr auto kMaxIdle = std::chrono::seconds(50);

struct Connection {
  Connection(const net::any_io_executor& ex, ssl::context* tls, std::shared_ptr<Resolver> resolver)
      : lookup(std::move(resolver)) {
    if (tls)
      tls_stream.emplace(ex, *tls);
    else
      plain.emplace(ex);
  }
  tcp::socket& socket() { return tls_stream ? tls_stream->next_layer() : *plain; }
  // Ends whatever the connection is doing: pending operations complete with
  // operation_aborted.
  void abort() {
    lookup.cancel();
    boost::system::error_code ec;
    socket().close(ec);
  }

  HostLookup lookup;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls_stream;
  // Kept per connection: bytes read past one answer belong to the stream.
  beast::flat_buffer buffer;
  bool connected = false;
  Clock::time_point idle_since{};
};

// What one attempt learnt, shared by the transfer and its watchdog.
struct Attempt {
  bool done = false;       // the transfer finished, one way or the other
  bool timed_out = false;  // the watchdog ended it
  detail::RoundTrip io;
};

bool stale_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated;
}

}  // namespace

class HttpTransport::Impl {
 public:
  Impl(net::any_io_executor ex, Clock& clock, Url base, const std::string& ca_bundle,
       std::shared_ptr<Resolver> resolver)
      : executor_(std::move(ex)),
        clock_(clock),
        base_(std::move(base)),
        resolver_(resolver ? std::move(resolver) : Resolver::system()) {
    if (base_.tls()) tls_.emplace(make_client_tls_context(ca_bundle));
    host_header_ = base_.host_header();
  }

  ~Impl() { close(); }

  net::awaitable<HttpResponse> send(HttpRequest request, Clock::time_point deadline) {
    const Clock::IoScope in_flight(clock_);
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Connection> conn = request.fresh_connection ? nullptr : take_idle();
      const bool reused = conn != nullptr;
      if (!conn) conn = std::make_shared<Connection>(executor_, tls_ ? &*tls_ : nullptr, resolver_);

      const auto remaining = deadline - clock_.steady();
      if (remaining <= Clock::duration::zero()) throw_timeout(request);

      auto state = std::make_shared<Attempt>();
      // Known while in flight, so that close() can end it.
      struct Active {
        std::set<std::shared_ptr<Connection>>& set;
        std::shared_ptr<Connection> conn;
        ~Active() { set.erase(conn); }
      } active{active_, conn};
      active_.insert(conn);
      auto [order, transfer_error, response, watchdog_error] =
          co_await net::experimental::make_parallel_group(
              net::co_spawn(executor_, transfer(conn, request, state), net::deferred),
              net::co_spawn(executor_, watchdog(conn, remaining, state), net::deferred))
              .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
      (void)order;
      (void)watchdog_error;

      if (!transfer_error) {
        if (state->io.keep_alive && !request.fresh_connection && conn->socket().is_open()) {
          conn->idle_since = clock_.steady();
          idle_.push_back(std::move(conn));
        } else {
          conn->abort();
        }
        co_return response;
      }
      conn->abort();

      const auto cs = co_await net::this_coro::cancellation_state;
      if (cs.cancelled() != net::cancellation_type::none)
        throw boost::system::system_error(net::error::operation_aborted);
      if (state->timed_out) throw_timeout(request);
      try {
        std::rethrow_exception(transfer_error);
      } catch (const boost::system::system_error& e) {
        // A kept-alive connection the peer had already closed goes once
        // more on a fresh connection. Only a request that cannot have taken
        // effect twice: a read, or one that never fully went out. An order
        // that was written and then met a closed connection may have been
        // placed; sending it again could double a position, so its caller
        // learns of the failure instead.
        const bool repeatable = request.method == "GET" || !state->io.written;
        if (reused && attempt == 0 && !state->io.answered && stale_close(e.code()) && repeatable) continue;
        throw_error(ErrorKind::NetworkError, "binanceusdm " + request.label + " failed: " + e.code().message());
      }
    }
  }

  void close() {
    for (auto& c : idle_) c->abort();
    idle_.clear();
    for (auto& c : active_) c->abort();
  }

  const Url& base() const { return base_; }
  std::size_t opened() const { return opened_; }
  std::size_t idle() const { return idle_.size(); }

 private:
  [[noreturn]] static void throw_timeout(const HttpRequest& r) {
    throw_error(ErrorKind::RequestTimeout,
                "binanceusdm " + r.label + " timed out after " + std::to_string(r.timeout_ms) + " ms");
  }

  // An idle connection worth reusing: open, not closed by the peer, with no
  // stray bytes, and not idle for too long.
  std::shared_ptr<Connection> take_idle() {
    while (!idle_.empty()) {
      std::shared_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (usable(*c)) return c;
      c->abort();
    }
    return nullptr;
  }

  bool usable(Connection& c) const {
    if (!c.socket().is_open() || c.buffer.size() != 0) return false;
    if (clock_.steady() - c.idle_since > kMaxIdle) return false;
    char b;
    const auto n = ::recv(c.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0: the peer closed; >0: bytes nobody asked for (a TLS close notice).
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  net::awaitable<void> connect(Connection& c) {
    // Within the request's deadline like every other step: the watchdog's
    // abort leaves a lookup that does not answer.
    const Addresses addresses = co_await c.lookup.resolve(base_.host, base_.port);
    co_await net::async_connect(c.socket(), addresses, net::use_awaitable);
    boost::system::error_code ec;
    c.socket().set_option(tcp::no_delay(true), ec);
    if (c.tls_stream) {
      prepare_tls_client(*c.tls_stream, base_.host);
      co_await c.tls_stream->async_handshake(ssl::stream_base::client, net::use_awaitable);
    }
    c.connected = true;
    ++opened_;
  }

  net::awaitable<HttpResponse> transfer(std::shared_ptr<Connection> conn, const HttpRequest& r,
                                        std::shared_ptr<Attempt> state) {
    struct Done {
      Attempt& s;
      ~Done() { s.done = true; }
    } done{*state};
    if (!conn->connected) co_await connect(*conn);
    if (conn->tls_stream)
      co_return co_await detail::round_trip(*conn->tls_stream, conn->buffer, r, host_header_, state->io);
    co_return co_await detail::round_trip(*conn->plain, conn->buffer, r, host_header_, state->io);
  }

  // Ends the transfer when its time is up, or when the caller is cancelled
  // while the transfer's own operations would not notice.
  net::awaitable<void> watchdog(std::shared_ptr<Connection> conn, Clock::duration limit,
                                std::shared_ptr<Attempt> state) {
    bool expired = false;
    try {
      co_await clock_.sleep(limit);
      expired = true;
    } catch (const boost::system::system_error&) {
      // Cancelled: either the transfer finished first or the caller gave up.
    }
    if (!state->done) {
      state->timed_out = expired;
      conn->abort();
    }
  }

  net::any_io_executor executor_;
  Clock& clock_;
  Url base_;
  std::shared_ptr<Resolver> resolver_;
  std::string host_header_;
  std::optional<ssl::context> tls_;
  std::vector<std::shared_ptr<Connection>> idle_;
  std::set<std::shared_ptr<Connection>> active_;
  std::size_t opened_ = 0;
};

HttpTransport::HttpTransport(net::any_io_executor executor, Clock& clock, Url base, const std::string& ca_bundle,
                             std::shared_ptr<Resolver> resolver)
    : impl_(std::make_unique<Impl>(std::move(executor), clock, std::move(base), ca_bundle, std::move(resolver))) {}

HttpTransport::~HttpTransport() = default;

net::awaitable<HttpResponse> HttpTransport::send(HttpRequest request, Clock::time_point deadline) {
  return impl_->send(std::move(request), deadline);
}

void HttpTransport::close() { impl_->close(); }
const Url& HttpTransport::base() const { return impl_->base(); }
std::size_t HttpTransport::connections_opened() const { return impl_->opened(); }
std::size_t HttpTransport::idle_connections() const { return impl_->idle(); }

}  // namespace orvane::exchange
