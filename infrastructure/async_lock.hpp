#pragma once
// A cooperative lock for coroutines on one event loop.
//
// Waiters are served in arrival order and the lock passes straight to the
// next waiter on release, so no late arrival can jump the queue. A waiter
// whose coroutine is cancelled leaves the queue; if the lock had already been
// handed to it, it passes the lock on, so a cancelled task never leaves the
// lock held. Not reentrant. One thread only (the event loop's), so no
// internal synchronisation.

#include <list>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane {

namespace net = boost::asio;

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = other.lock_;
        other.lock_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits until the lock is this caller's; the guard releases it.
  net::awaitable<Guard> acquire();

  bool try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock();

  bool locked() const { return locked_; }
  std::size_t waiters() const { return waiters_.size(); }

 private:
  struct Waiter {
    net::steady_timer* timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace orvane
