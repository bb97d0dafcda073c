#pragma once
// A plain-HTTP server on 127.0.0.1 for the fetch tests: answers each request by its path from a
// fixed table and counts the requests per path. One connection at a time, one request each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::template_sources::testing {

class FakeHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit FakeHttpServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  int count(const std::string& path) {
    std::lock_guard guard(lock_);
    return counts_[path];
  }

  // The body of the last request to the path.
  std::string last_body(const std::string& path) {
    std::lock_guard guard(lock_);
    return bodies_[path];
  }

 private:
  void serve() {
    while (!stopping_) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string lower = data.substr(0, header_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos) {
          content_length = std::stoul(lower.substr(at + 15));
        }
      }
      if (data.size() >= header_end + 4 + content_length) break;
    }
    const auto first_space = data.find(' ');
    const auto second_space = data.find(' ', first_space + 1);
    const std::string path = data.substr(first_space + 1, second_space - first_space - 1);
    Reply reply{404, "{}"};
    {
      std::lock_guard guard(lock_);
      ++counts_[path];
      bodies_[path] = data.substr(header_end + 4);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::map<std::string, Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
};

}  // namespace corvane::template_sources::testing
