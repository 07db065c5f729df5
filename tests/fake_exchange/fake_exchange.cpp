/*
 * Runs a small HTTP or HTTPS server on loopback that stands in for the exchange in tests. The
 * server accepts connections on its own thread, turns each HTTP request into a plain record,
 * passes it to the market and writes the market's reply back, with the delay, dropped connection
 * or extra headers the reply asks for. The outer class owns the configuration, the market and,
 * between start and stop, the server. Its setters and getters go straight to the market, so they
 * work whether or not the server is running, and the market's state outlives a restart.
 */
#include "tests/fake_exchange/fake_exchange.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tests/fake_exchange/fake_market.hpp"

namespace orvane::fake {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The listening side: one event loop on one thread. Requests go to the
// market under its own lock, so the test thread may change the market while
// the server runs.
class FakeExchange::Server {
 public:
  // The socket is listening before the constructor returns, so a client may connect as soon as
  // start() is done. The accept loop is spawned before the thread runs the event loop, because
  // run() returns at once when it has no work.
  Server(FakeMarket& market, const FakeConfig& config) : market_(market), config_(config) {
    if (config_.tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(config_.tls->cert_pem));
      tls_->use_private_key(net::buffer(config_.tls->key_pem), ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, which is why the real one is read back after
    // binding.
    acceptor_.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), config_.port));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Stops the loop and waits for its thread, so no handler is running when the members go.
  // Sessions still suspended are not finished; they are destroyed with the loop.
  ~Server() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
      // Connections are numbered from 1, and the number goes into each request so that tests can
      // tell which ones shared a connection.
      const int id = ++connections_;
      if (tls_) {
        net::co_spawn(ioc_, tls_session(std::move(socket), id), net::detached);
      } else {
        net::co_spawn(ioc_, session(std::move(socket), id), net::detached);
      }
    }
  }

  // Takes the socket by value so that the coroutine owns it; the accept loop's own variable is
  // gone as soon as the next connection is awaited.
  net::awaitable<void> tls_session(tcp::socket socket, int id) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    try {
      co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // the client refused our certificate, or went away
    }
    co_await serve(stream, id);
  }

  // Awaits serve instead of returning its awaitable, because serve holds only a reference and the
  // socket must live in this frame until it ends.
  net::awaitable<void> session(tcp::socket socket, int id) { co_await serve(socket, id); }

  // Handles one connection, plain or TLS, request by request until a side closes it or the reply
  // says so.
  template <class Stream>
  net::awaitable<void> serve(Stream& stream, int id) {
    // Kept outside the loop because a read may take in bytes of the next request, which must still
    // be there on the next turn.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, net::use_awaitable);
        FakeRequest fr;
        fr.method = std::string(req.method_string());
        const std::string target(req.target());
        const auto q = target.find('?');
        fr.path = target.substr(0, q);
        // The test for npos is needed: npos + 1 wraps to 0, and the whole target would be taken
        // for the query. "/a?b=1" gives path "/a" and query "b=1".
        fr.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        fr.body = req.body();
        fr.content_type = std::string(req[http::field::content_type]);
        if (const auto it = req.find("X-MBX-APIKEY"); it != req.end()) fr.api_key = std::string(it->value());
        fr.connection = id;
        // The market handles the request before any delay or drop, so its effects stand even when
        // the client times out or gets no answer.
        const FakeReply reply = market_.handle(fr);

        if (reply.delay.count() > 0) {
          // Waiting on a timer gives the thread back to the loop, so other connections are served
          // during the delay; a sleep would hold up the whole server.
          net::steady_timer timer(co_await net::this_coro::executor, reply.delay);
          co_await timer.async_wait(net::use_awaitable);
        }
        // Leaves without a reply, so the client sees the connection close after its request was
        // handled.
        if (reply.drop) break;
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::server, "fake-exchange");
        res.set(http::field::content_type, "application/json");
        if (reply.retry_after) res.set(http::field::retry_after, std::to_string(*reply.retry_after));
        if (!reply.location.empty()) res.set(http::field::location, reply.location);
        res.keep_alive(req.keep_alive());
        res.body() = reply.body;
        // Sets the length header from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        co_await http::async_write(stream, res, net::use_awaitable);
        if (reply.close_after || !res.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client closed the connection, or sent something unreadable.
    }
    // The error code overload keeps close from throwing out of the coroutine. With TLS the lowest
    // layer is the TCP socket, which is closed without a TLS goodbye.
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).close(ec);
  }

  // Both references point into the owning FakeExchange, so the server must be gone before its
  // market and configuration are.
  FakeMarket& market_;
  const FakeConfig& config_;
  // Before the loop, so that the sessions the loop still holds end first.
  std::optional<ssl::context> tls_;
  // Declared before the acceptor, whose initializer uses it.
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  // Atomic because the loop's thread counts up while the test thread reads.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

FakeExchange::FakeExchange(FakeConfig config)
    : config_(std::move(config)), market_(std::make_unique<FakeMarket>(config_)) {}

// Ends the server first, while the market its sessions call into still exists.
FakeExchange::~FakeExchange() { stop(); }

void FakeExchange::start() {
  // A second start is a no-op, so the running server and its connections are kept.
  if (server_) return;
  server_ = std::make_unique<Server>(*market_, config_);
  // A restart serves on the same port.
  config_.port = server_->port();
}

// Blocks until the server's thread has ended. The market stays, so a later start goes on with the
// same orders and balances.
void FakeExchange::stop() { server_.reset(); }

bool FakeExchange::running() const { return server_ != nullptr; }

// After a stop this is still the port last used, so an address taken earlier stays valid for a
// restart.
std::uint16_t FakeExchange::port() const { return server_ ? server_->port() : config_.port; }

std::string FakeExchange::base_url() const {
  // TLS uses the name localhost, so the configured certificate has to carry it for a client that
  // checks names.
  return (config_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeExchange::set_mark(const std::string& s, double v) { market_->set_mark(s, v); }
void FakeExchange::set_book(const std::string& s, std::vector<Level> b, std::vector<Level> a) {
  market_->set_book(s, std::move(b), std::move(a));
}
void FakeExchange::set_last_price(const std::string& s, double v) { market_->set_last_price(s, v); }
void FakeExchange::set_min_qty(const std::string& s, const std::string& q) { market_->set_min_qty(s, q); }
void FakeExchange::set_klines(const std::string& s, const std::string& i, std::vector<std::vector<double>> rows) {
  market_->set_klines(s, i, std::move(rows));
}
void FakeExchange::set_balance(double usdt) { market_->set_balance(usdt); }
double FakeExchange::balance() const { return market_->balance(); }
void FakeExchange::set_position(const std::string& s, double amount, double entry) {
  market_->set_position(s, amount, entry);
}
void FakeExchange::liquidate(const std::string& s, double remaining) { market_->liquidate(s, remaining); }
void FakeExchange::set_position_lag(const std::string& s, int reads, double seconds) {
  market_->set_position_lag(s, reads, seconds);
}
Position FakeExchange::position(const std::string& s) const { return market_->position(s); }
int FakeExchange::leverage(const std::string& s) const { return market_->leverage(s); }
void FakeExchange::set_hedge_mode(bool on) { market_->set_hedge_mode(on); }
void FakeExchange::set_fee_tier(int tier) { market_->set_fee_tier(tier); }
void FakeExchange::set_time_skew_ms(std::int64_t skew) { market_->set_time_skew_ms(skew); }
void FakeExchange::set_clock(std::function<double()> wall) { market_->set_clock(std::move(wall)); }
std::vector<Order> FakeExchange::open_orders(const std::string& s) const { return market_->open_orders(s); }
std::optional<Order> FakeExchange::order(std::int64_t id) const { return market_->order(id); }
bool FakeExchange::fill_order(std::int64_t id, std::optional<double> qty) { return market_->fill_order(id, qty); }
void FakeExchange::add_fault(Fault f) { market_->add_fault(std::move(f)); }
void FakeExchange::clear_faults() { market_->clear_faults(); }
std::vector<LoggedRequest> FakeExchange::requests() const { return market_->requests(); }
void FakeExchange::clear_requests() { market_->clear_requests(); }
std::vector<std::string> FakeExchange::signatures_seen() const { return market_->signatures_seen(); }
// Counts from the latest start, since each start makes a new server; a stopped one reports 0.
int FakeExchange::connections_accepted() const { return server_ ? server_->connections() : 0; }

}  // namespace orvane::fake
