#pragma once
// A small HTTP server on 127.0.0.1 for the window's plain GETs: each
// connection gets the same raw answer, or the answer for its request's
// target, optionally after a delay (a slow peer), and is closed after it.
// The delay ends early when the server goes away. The request heads are
// kept for the test to read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::string answer, std::chrono::milliseconds delay = {})
      : answer_(std::move(answer)), delay_(delay) {
    listen();
  }
  // Answers by request target ("/rss?x=1"); any other target gets a 404.
  explicit LoopbackHttp(std::map<std::string, std::string> answers)
      : answer_(ok("not here", "404 Not Found")), answers_(std::move(answers)) {
    listen();
  }

  ~LoopbackHttp() {
    thread_.request_stop();
    cv_.notify_all();
    thread_ = {};
    ::close(fd_);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  // Every request head received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(m_);
    return heads_;
  }

  static std::string ok(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  static std::string redirect(const std::string& location, const std::string& status = "302 Found") {
    return "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  void listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Up to the end of the request head.
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      std::string answer = answer_;
      {
        std::lock_guard lock(m_);
        heads_.push_back(head);
      }
      // "GET <target> HTTP/1.1"
      const auto from = head.find(' ') + 1;
      if (const auto it = answers_.find(head.substr(from, head.find(' ', from) - from)); it != answers_.end())
        answer = it->second;
      if (delay_.count() > 0) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, stop, delay_, [] { return false; });
      }
      if (!stop.stop_requested()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  std::map<std::string, std::string> answers_;
  std::chrono::milliseconds delay_{};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

}  // namespace orvane::test
