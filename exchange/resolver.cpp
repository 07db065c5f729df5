#include "exchange/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvane::exchange {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Signature = void(boost::system::error_code, Addresses);
using Handler = net::any_completion_handler<Signature>;

// getaddrinfo's codes as Asio's resolver reports them, so a failed lookup
// reads as it always has ("Host not found (authoritative)").
boost::system::error_code lookup_error(int code) {
  switch (code) {
    case EAI_AGAIN:
      return net::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return net::error::invalid_argument;
    case EAI_FAIL:
      return net::error::no_recovery;
    case EAI_FAMILY:
      return net::error::address_family_not_supported;
    case EAI_MEMORY:
      return net::error::no_memory;
    case EAI_SERVICE:
      return net::error::service_not_found;
    case EAI_SOCKTYPE:
      return net::error::socket_type_not_supported;
    case EAI_SYSTEM:
      return {errno, boost::system::system_category()};
    default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY
      return net::error::host_not_found;
  }
}

// getaddrinfo itself, with the hints of Asio's resolver; nothing of Asio's
// event loops on this thread.
Addresses system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); code != 0)
    throw boost::system::system_error(lookup_error(code));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  Addresses out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    const std::size_t size = std::min<std::size_t>(a->ai_addrlen, endpoint.capacity());
    std::memcpy(endpoint.data(), a->ai_addr, size);
    endpoint.resize(size);
    out.push_back(endpoint);
  }
  if (out.empty()) throw boost::system::system_error(net::error::host_not_found);
  return out;
}

}  // namespace

// One lookup of host:port on its own thread, and who waits for it. The
// fields below `mutex` are guarded by it.
struct Resolver::Job {
  std::string host;
  std::string port;
  std::mutex mutex;
  bool finished = false;
  boost::system::error_code error;
  Addresses addresses;
  std::vector<std::shared_ptr<HostLookup::Waiter>> waiters;
};

// One wait for a job. `handler` and `work` are guarded by the job's mutex;
// `slot` is touched on the waiter's event loop only.
struct HostLookup::Waiter {
  std::shared_ptr<Resolver::Job> job;
  std::optional<Handler> handler;
  // The handler's executor, tracked: it keeps the waiter's event loop from
  // running out of work while it waits (a blocking facade runs its loop
  // until its call is over).
  std::optional<net::executor_work_guard<net::any_io_executor>> work;
  net::cancellation_slot slot;
};

namespace {

// Queues the waiter's completion on its own event loop; nothing when it had
// its answer already. Called with the job's mutex held, so that a waiter
// that leaves (which takes the mutex) finds its handler either still here
// or already queued on its loop, never in between: once it has left, no
// lookup thread touches its loop again.
void complete(HostLookup::Waiter& w, boost::system::error_code error, Addresses addresses) {
  if (!w.handler) return;
  // The handler's own executor, taken when the wait began.
  const net::any_io_executor ex = w.work->get_executor();
  net::post(ex, [handler = std::move(*w.handler), work = std::move(*w.work), job = w.job, slot = w.slot, error,
                 addresses = std::move(addresses)]() mutable {
    // The lookup thread that queued this holds the mutex until its post has
    // returned: only then may the loop run out of work and its owner
    // destroy it.
    { const std::lock_guard sync(job->mutex); }
    work.reset();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error, std::move(addresses));
  });
  w.handler.reset();
  w.work.reset();
}

// The waiter stops waiting: operation_aborted, at once.
void leave(const std::shared_ptr<HostLookup::Waiter>& w) {
  std::lock_guard lock(w->job->mutex);
  complete(*w, net::error::operation_aborted, {});
  std::erase(w->job->waiters, w);
}

// The wait of one caller for `job`, as an awaitable operation; `pending` is
// where its caller keeps it for `HostLookup::cancel`.
net::awaitable<Addresses> wait_for(std::shared_ptr<Resolver::Job> job, std::shared_ptr<HostLookup::Waiter>& pending) {
  return net::async_initiate<decltype(net::use_awaitable), Signature>(
      [job = std::move(job), &pending](auto handler) {
        auto w = std::make_shared<HostLookup::Waiter>();
        w->job = job;
        const net::any_io_executor ex = net::get_associated_executor(handler);
        w->work.emplace(ex);
        // The erased handler puts a cancellation state of its own into the
        // caller's slot; cancellation reaches us through its slot.
        w->handler.emplace(std::move(handler));
        auto slot = net::get_associated_cancellation_slot(*w->handler);
        if (slot.is_connected()) {
          w->slot = slot;
          slot.assign([weak = std::weak_ptr<HostLookup::Waiter>(w)](net::cancellation_type type) {
            if (type == net::cancellation_type::none) return;
            if (auto waiter = weak.lock()) leave(waiter);
          });
        }
        pending = w;
        std::lock_guard lock(job->mutex);
        // The lookup may have ended since it was joined.
        if (job->finished)
          complete(*w, job->error, job->addresses);
        else
          job->waiters.push_back(std::move(w));
      },
      net::use_awaitable);
}

void run_lookup(std::shared_ptr<Resolver::Job> job, AddressLookup lookup) {
  // Each waiter gets the error's code, never a shared exception object.
  boost::system::error_code error;
  Addresses addresses;
  try {
    addresses = lookup(job->host, job->port);
  } catch (const boost::system::system_error& e) {
    error = e.code();
  } catch (...) {
    error = net::error::host_not_found;
  }
  std::lock_guard lock(job->mutex);
  job->finished = true;
  job->error = error;
  job->addresses = addresses;
  for (const auto& w : job->waiters) complete(*w, error, addresses);
  job->waiters.clear();
}

}  // namespace

Resolver::Resolver(AddressLookup lookup) : lookup_(lookup ? std::move(lookup) : AddressLookup(system_lookup)) {}

std::shared_ptr<Resolver> Resolver::system() {
  static const auto resolver = std::make_shared<Resolver>();
  return resolver;
}

std::shared_ptr<Resolver::Job> Resolver::join(const std::string& host, const std::string& port) {
  const std::string key = host + " " + port;
  std::lock_guard lock(mutex_);
  if (const auto it = running_.find(key); it != running_.end()) {
    if (auto job = it->second.lock()) {
      std::lock_guard job_lock(job->mutex);
      if (!job->finished) return job;
    }
  }
  std::erase_if(running_, [](const auto& entry) { return entry.second.expired(); });
  auto job = std::make_shared<Job>();
  job->host = host;
  job->port = port;
  // Detached: the thread ends when the lookup does, whoever still waits.
  std::thread(run_lookup, job, lookup_).detach();
  running_[key] = job;
  return job;
}

HostLookup::HostLookup(std::shared_ptr<Resolver> resolver)
    : resolver_(resolver ? std::move(resolver) : Resolver::system()) {}

HostLookup::~HostLookup() { cancel(); }

void HostLookup::cancel() {
  if (!pending_) return;
  leave(pending_);
  pending_.reset();
}

net::awaitable<Addresses> HostLookup::resolve(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) co_return Addresses{tcp::endpoint(address, port)};
  cancel();
  auto job = resolver_->join(host, std::to_string(port));
  // Made outside the co_await expression: GCC 12 destroys a lambda
  // temporary of a co_await operand twice.
  auto waiting = wait_for(std::move(job), pending_);
  auto addresses = co_await std::move(waiting);
  co_return addresses;
}

}  // namespace orvane::exchange
