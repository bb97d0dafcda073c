/*
 * An acceptor thread gives each accepted socket to a worker, which parses a request, records it
 * and calls the handler with a Connection on the same socket. The worker then loops for the next
 * request, so connections are kept alive until the peer closes, the server stops or the handler
 * sets close_after. Waits for input poll in 50 ms steps, so the atomic stopping_ flag is noticed
 * even on a silent connection. The mutex guards the recorded requests and the worker list but is
 * not held while a handler runs, so handlers of different connections can run at once.
 */
#pragma once
// A loopback HTTP/1.1 server for tests: blocking sockets, one thread per connection, each request
// handed to a handler that writes the answer itself (so tests can stall, stream or cut off). The
// HTTP client's tests, the collector of the span exporter and the JWK Set fetch all run on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace corvane::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Compares exactly, so `name` must be given in lower case, as read_request stores it. Repeated
  // headers come back in order of arrival.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == name) out.push_back(v);
    return out;
  }
  // The first value; a missing header and an empty one both give an empty string, and all() tells
  // them apart.
  std::string get(std::string_view name) const {
    auto v = all(name);
    return v.empty() ? std::string() : v.front();
  }
};

// Borrows the descriptor, which serve() closes. Each request gets a new Connection.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // False once the peer takes no more.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing
      // to a closed peer would raise SIGPIPE and by default end the test process.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A complete answer with a Content-Length.
  void reply(int status, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    // Added here, so `headers` should not carry its own: a body of "ok" gives "Content-Length: 2".
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    send(out);
  }
  // Blocks until the peer closes or the server stops.
  void hold(const std::atomic<bool>& stopping) {
    char b;
    while (!stopping) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd_, &b, 1, MSG_PEEK) <= 0) return;
    }
  }
  bool close_after = false;

 private:
  int fd_;
};

class FakeServer {
 public:
  using Handler = std::function<void(const SeenRequest&, Connection&)>;

  // Listens on a Unix domain socket at `unix_path` instead of a loopback port.
  FakeServer(Handler handler, const std::string& unix_path) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    unix_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(unix_path.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    std::uint16_t port = 0;
    listen_fd_ = listen_tcp(port);
    port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeServer() {
    // The order matters: the flag ends the polling loops, and joining the acceptor before taking
    // workers_ ensures no worker is added afterwards. A handler that waits must watch stopping(),
    // or the joins below wait for it.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    // Joined without the lock: a worker still serving takes it to record its request.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // `buffer` belongs to the connection and keeps bytes read past this request, so a pipelined next
  // request is not lost. False when the stream ends or the server stops before the request is
  // complete.
  bool read_request(int fd, std::string& buffer, SeenRequest& req) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) return false;
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    std::size_t content_length = 0;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      // The last header line has no line feed left, as `head` was cut before the blank line.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Only this header frames a body; without it the body is empty.
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    while (buffer.size() < content_length)
      if (!fill(fd, buffer)) return false;
    req.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    return true;
  }

  bool fill(int fd, std::string& buffer) {
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      SeenRequest req;
      if (!read_request(fd, buffer, req)) break;
      {
        // Recorded before the handler runs, so a test that has its answer also finds the request
        // in requests().
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }
      Connection conn(fd);
      handler_(req, conn);
      if (conn.close_after) break;
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  // Stays 0 on a Unix domain socket, where url() names no usable address.
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corvane::testing
