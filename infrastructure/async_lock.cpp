#include "infrastructure/async_lock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvane {

net::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  Waiter waiter{&timer};
  // However this frame ends, the queue forgets it; a lock handed over but
  // never taken (cancelled at the same moment, or the loop destroyed) is
  // passed on.
  struct Registration {
    AsyncLock& lock;
    std::list<Waiter*>::iterator it;
    Waiter& waiter;
    bool taken = false;
    ~Registration() {
      if (!waiter.granted)
        lock.waiters_.erase(it);
      else if (!taken)
        lock.unlock();
    }
  } registration{*this, waiters_.insert(waiters_.end(), &waiter), waiter};

  try {
    co_await timer.async_wait(net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (!(waiter.granted && e.code() == net::error::operation_aborted)) throw;
  }
  registration.taken = true;
  co_return Guard(this);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand over directly: the lock stays held, now by the first waiter.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer->cancel();
}

}  // namespace orvane
