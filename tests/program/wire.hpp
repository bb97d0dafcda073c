#pragma once
// Raw HTTP/1.x requests to a server under test, written as given (HTTP/1.0 or 1.1, chunked,
// several in one write), and the client side of one connection that reads answer after answer.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_connect.hpp"

namespace corvane::testing::wire {

// One request as the client writes it.
struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};

inline std::string request_text(const Request& r) {
  std::string out = r.method + " " + r.target + (r.http10 ? " HTTP/1.0" : " HTTP/1.1") +
                    "\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.chunked && !r.http10) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // Two chunks of the body, whatever its length.
    const std::size_t half = r.body.size() / 2;
    for (std::string_view piece : {std::string_view(r.body).substr(0, half),
                                   std::string_view(r.body).substr(half)}) {
      if (piece.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size;
      out.append(piece);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n" + r.body;
  return out;
}

// One answer as it came: status, head (status line and headers) and body.
struct Answer {
  int status = 0;  // 0: none came
  std::string head;
  std::string body;
  bool closes = false;
};

inline std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One client connection to a server under test, read answer by answer.
class Wire {
 public:
  explicit Wire(int port) : port_(port) {}
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool send(const std::string& bytes) {
    if (fd_ < 0 && !connect()) return false;
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next answer; `head_only` for the answer to a HEAD request.
  Answer read(bool head_only) {
    Answer answer;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return answer;
    }
    answer.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    if (answer.head.size() < 12) return answer;
    answer.status = std::atoi(answer.head.substr(9, 3).c_str());
    std::optional<std::size_t> length;
    bool chunked = false;
    std::size_t pos = answer.head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < answer.head.size()) {
      const std::size_t next = answer.head.find("\r\n", pos + 2);
      const std::size_t size = next == std::string::npos ? std::string::npos : next - pos - 2;
      const std::string line = answer.head.substr(pos + 2, size);
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
        chunked = true;
      }
      if (name == "connection" && lower(value) == "close") answer.closes = true;
    }
    if (answer.head.starts_with("HTTP/1.0") &&
        lower(answer.head).find("connection: keep-alive") == std::string::npos) {
      answer.closes = true;
    }
    if (head_only || answer.status == 204 || answer.status == 304) return answer;
    if (chunked) {
      for (;;) {
        std::size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return answer;
        }
        const std::size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2) {
          if (!fill()) return answer;
        }
        answer.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (length) {
      while (buffer_.size() < *length) {
        if (!fill()) return answer;
      }
      answer.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
    } else {
      while (fill()) {
      }
      answer.body = std::move(buffer_);
      buffer_.clear();
      answer.closes = true;
    }
    return answer;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

 private:
  bool connect() {
    fd_ = connect_loopback(port_);
    return fd_ >= 0;
  }

  // More bytes within a generous limit (the sanitized build on a loaded machine is slow); false
  // once the connection ended.
  bool fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace corvane::testing::wire
