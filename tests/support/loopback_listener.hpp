#pragma once
// A listening TCP socket on a loopback (or given) address and a free port, for the scripted
// servers of tests that speak raw protocols.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::testing {

// The listening descriptor (or -1) and its port.
inline int listen_tcp(std::uint16_t& port, in_addr_t address = htonl(INADDR_LOOPBACK),
                      int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads exactly `n` bytes from the socket; false when the stream ends first.
inline bool read_exactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const auto got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Accepts connections on a loopback port and serves each on a thread of its own; `serve` gets the
// descriptor, which is closed after it returns. `stop()` (also run by the destructor) ends the
// accepting, shuts every connection down and joins the threads: owners call it first in their
// destructors, before the state `serve` reads goes away.
class ThreadedListener {
 public:
  explicit ThreadedListener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listen_fd_ = listen_tcp(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ThreadedListener() { stop(); }
  ThreadedListener(const ThreadedListener&) = delete;
  ThreadedListener& operator=(const ThreadedListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Connections accepted so far.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  }

  std::function<void(int)> serve_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
};

}  // namespace corvane::testing
