#include "exchange/websocket.hpp"


#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "exchange/websocket_session.hpp"

namespace orvane::exchange {

namespace {

bool cancelled(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

// Runs `op` until `within` passes; the first of the two to complete wins,
// whether it succeeded or failed, and the other is cancelled (the awaitable
// operator || would wait for the first *success*, so a failed connect would
// sit out its whole time-out). A failure of `op` is rethrown; false means
// the time ran out first.
net::awaitable<bool> race(net::awaitable<void> op, Clock& clock, Clock::duration within) {
  const auto ex = co_await net::this_coro::executor;
  auto [order, op_error, sleep_error] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(op), net::deferred),
                                                      net::co_spawn(ex, clock.sleep(within), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (sleep_error) std::rethrow_exception(sleep_error);
  co_return false;
}

}  // namespace

void WebSocket::Session::start_keepalive(const net::any_io_executor& ex) {
  net::co_spawn(ex, keepalive(shared_from_this()),
                net::bind_cancellation_slot(keepalive_cancel_.slot(), [](std::exception_ptr) {
                  // A failed ping shows on the read side; nothing to report here.
                }));
  keepalive_running_ = true;
}

void WebSocket::Session::stop_tasks() {
  if (keepalive_running_) {
    keepalive_running_ = false;
    keepalive_cancel_.emit(net::cancellation_type::terminal);
  }
  ++watcher_generation_;
  if (watcher_running_) {
    watcher_running_ = false;
    watcher_cancel_->emit(net::cancellation_type::terminal);
  }
}

void WebSocket::Session::arm_deadline(const net::any_io_executor& ex, Clock::time_point deadline) {
  deadline_ = deadline;
  if (watcher_running_ && watcher_wake_ <= deadline) return;  // it wakes in time and looks again
  if (watcher_running_) {
    watcher_cancel_->emit(net::cancellation_type::terminal);
    retired_signals_.push_back(std::move(watcher_cancel_));
  }
  watcher_cancel_ = std::make_unique<net::cancellation_signal>();
  watcher_running_ = true;
  watcher_wake_ = deadline;
  net::co_spawn(ex, watch_deadline(shared_from_this(), ++watcher_generation_),
                net::bind_cancellation_slot(watcher_cancel_->slot(), [](std::exception_ptr) {}));
}

net::awaitable<void> WebSocket::Session::watch_deadline(std::shared_ptr<Session> self, unsigned generation) {
  for (;;) {
    co_await self->clock_.sleep(self->watcher_wake_ - self->clock_.steady());
    if (generation != self->watcher_generation_ || !self->open_) co_return;
    if (!self->receiving_) {
      self->watcher_running_ = false;  // the next receive starts another
      co_return;
    }
    if (self->clock_.steady() >= self->deadline_) {
      self->watcher_running_ = false;
      self->timed_out_ = true;
      self->healthy_ = false;
      self->shut();  // the pending read ends with an error
      co_return;
    }
    self->watcher_wake_ = self->deadline_;
  }
}

void WebSocket::Session::fail(std::string reason) {
  failure_ = std::move(reason);
  healthy_ = false;
  shut();
}

// A ping every interval while none is outstanding; one left unanswered for
// the time-out ends the connection. The pong is seen by the pending read
// (the owner always has one while it waits for messages).
net::awaitable<void> WebSocket::Session::keepalive(std::shared_ptr<Session> self) {
  for (;;) {
    auto wait = self->options_.ping_interval;
    if (self->ping_outstanding_)
      wait = std::min(wait, self->ping_sent_at_ + self->options_.ping_timeout - self->clock_.steady());
    co_await self->clock_.sleep(wait);
    if (!self->open_) co_return;
    if (self->ping_outstanding_) {
      if (self->clock_.steady() - self->ping_sent_at_ >= self->options_.ping_timeout) {
        self->fail("keepalive ping timeout");
        co_return;
      }
      continue;
    }
    self->ping_outstanding_ = true;
    self->ping_sent_at_ = self->clock_.steady();
    ++self->pings_;
    co_await self->ping();
  }
}

net::awaitable<void> within_deadline(net::awaitable<void> op, Clock& clock, Clock::time_point deadline) {
  const auto now = clock.steady();
  if (now >= deadline) throw std::runtime_error("websocket open timed out");
  if (!co_await race(std::move(op), clock, deadline - now)) throw std::runtime_error("websocket open timed out");
}

std::shared_ptr<WebSocket::Session> make_plain_session(const net::any_io_executor& ex, Clock& clock,
                                                       const WebSocketOptions& options) {
  return std::make_shared<SessionImpl<websocket::stream<tcp::socket>>>(clock, options, ex);
}

WebSocket::WebSocket(net::any_io_executor executor, Clock& clock, net::ssl::context* tls, WebSocketOptions options)
    : executor_(std::move(executor)), clock_(clock), tls_(tls), options_(options) {}

WebSocket::~WebSocket() {
  if (session_) {
    session_->open_ = false;
    session_->stop_tasks();
    session_->shut();
  }
}

net::awaitable<void> WebSocket::connect(std::string_view url_text) {
  if (session_) throw std::logic_error("websocket already used; make a new one to reconnect");
  const Url url = parse_url(url_text);
  if (url.scheme != "ws" && url.scheme != "wss") throw UrlError("not a websocket address: " + std::string(url_text));
  if (url.tls()) {
    if (!tls_) throw std::logic_error("wss:// needs a TLS context");
    session_ = make_tls_session(executor_, clock_, options_, *tls_);
  } else {
    session_ = make_plain_session(executor_, clock_, options_);
  }
  const auto deadline = clock_.steady() + options_.open_timeout;
  co_await session_->handshake(url, deadline);
  session_->open_ = true;
  session_->healthy_ = true;
  session_->start_keepalive(executor_);
}

net::awaitable<std::string_view> WebSocket::receive(Clock::duration within) {
  if (!session_ || !session_->open_) throw std::runtime_error("websocket is not open");
  const auto session = session_;
  auto& buffer = session->buffer_;
  buffer.consume(buffer.size());
  if (within <= Clock::duration::zero()) throw ReceiveTimeout("no message within the receive deadline");
  session->receiving_ = true;
  session->arm_deadline(executor_, clock_.steady() + within);
  std::exception_ptr error;
  try {
    co_await session->read();
  } catch (...) {
    error = std::current_exception();
  }
  session->receiving_ = false;
  if (error) {
    session->healthy_ = false;
    // Our own watcher or keepalive shut the socket: say why, unless the
    // caller is being cancelled, which must pass as it is.
    if (!cancelled(co_await net::this_coro::cancellation_state)) {
      if (session->timed_out_) throw ReceiveTimeout("no message within the receive deadline");
      if (!session->failure_.empty()) throw std::runtime_error(session->failure_);
    }
    std::rethrow_exception(error);
  }
  const auto data = buffer.data();
  co_return std::string_view(static_cast<const char*>(data.data()), data.size());
}

net::awaitable<void> WebSocket::close() {
  if (!session_) co_return;
  const auto session = session_;
  session->stop_tasks();
  std::exception_ptr error;
  if (session->open_ && session->healthy_) {
    try {
      co_await race(session->close_handshake(), clock_, options_.close_timeout);
    } catch (...) {
      error = std::current_exception();
    }
  }
  session->open_ = false;
  session->healthy_ = false;
  session->shut();
  if (error && cancelled(co_await net::this_coro::cancellation_state)) std::rethrow_exception(error);
}

bool WebSocket::is_open() const { return session_ && session_->open_; }

std::size_t WebSocket::pings_sent() const { return session_ ? session_->pings_ : 0; }

}  // namespace orvane::exchange
