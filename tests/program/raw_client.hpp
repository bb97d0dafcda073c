#pragma once
// A raw client connection of the process tests that drive the server's listener byte by byte:
// from a loopback address of its own when asked (each is a client address of its own), sending
// what it is told and collecting everything the server sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_connect.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

// One raw client connection; everything the server sends is collected.
class Client {
 public:
  // From `from` (a loopback address such as "127.0.0.2", or an IPv6 address of a namespace of
  // the test's own) when given: each is a client of its own.
  explicit Client(int port, const char* from = nullptr)
      : fd_(connect_loopback(port, from)), connected_(fd_ >= 0) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False once the connection refuses more.
  bool send_text(std::string_view text) {
    while (!text.empty()) {
      auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what has arrived without waiting; true when the server has closed the connection.
  bool closed_by_server() {
    if (closed_) return true;
    char buffer[65536];
    for (;;) {
      auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      closed_ = true;  // end of stream or a reset
      reset_ = n < 0;
      return true;
    }
  }

  // Waits for the server to close the connection, reading what it sends; false when it is still
  // open after `limit`.
  bool wait_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_by_server()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return true;
  }

  // Sends `piece` over and over for `how_long`, taking what the server sends meanwhile, also
  // once it has ended its side; stops early once the connection refuses more. True when it was
  // still open at the end.
  bool keep_sending(std::string_view piece, std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    std::string_view rest = piece;
    while (std::chrono::steady_clock::now() < until) {
      closed_by_server();
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
      if (rest.empty()) rest = piece;
    }
    return true;
  }

  // Sends `piece` over and over as fast as the connection takes it, reading nothing, until the
  // connection refuses more (the server closed it) or `limit` has passed; the bytes it took.
  std::uint64_t send_until_refused(std::string_view piece, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::uint64_t sent = 0;
    std::string_view rest = piece;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (rest.empty()) rest = piece;
    }
    return sent;
  }

  // Sends a byte every `every`, taking what the server sends meanwhile, until the connection
  // refuses one or `stop` is set; true when refused. A byte that reaches a socket the server has
  // closed is answered with a reset, which fails the next send.
  bool trickle_until_refused(std::chrono::milliseconds every, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      closed_by_server();
      if (::send(fd_, "t", 1, MSG_NOSIGNAL) < 0) return true;
      std::this_thread::sleep_for(every);
    }
    return false;
  }

  // Ends the client's side of the connection: the server reads the end of what it sends.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  const std::string& received() const { return received_; }
  // Closed by a reset rather than an end of stream.
  bool reset() const { return reset_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
  std::string received_;
};

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads until `part` has come `times` times in all; false when the server closes first, or after
// thirty seconds (a bound that only ends the wait: a loaded machine may take seconds).
inline bool wait_for(Client& client, const std::string& part, std::size_t times = 1) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    const bool closed = client.closed_by_server();
    if (count_of(client.received(), part) >= times) return true;
    if (closed) return false;
  }
  return false;
}

// Whether a listener accepts connections on `port` within thirty seconds (an MQTT listener may
// come up after the HTTP one answers).
inline bool wait_listening(int port) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (Client(port).connected()) return true;
  }
  return false;
}

inline constexpr std::string_view kGreet = "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
inline const std::string kGreeted = R"({"data":{"Hello":{"data":1}}})";
inline constexpr std::string_view kGreetAndClose =
    "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// What the servers of these tests serve: GET /greet and POST /take.
inline constexpr std::string_view kServed =
    "name: served\ninterfaces:\n  greet:\n    method: GET\n    route: /greet\n"
    "    actions:\n      - {name: Hello, hide_metrics: true, json_output: 1}\n"
    "  take:\n    method: POST\n    route: /take\n"
    "    actions:\n      - {name: Took, hide_metrics: true, json_output: 1}\n";

// A WebSocket route of its own configuration, and an upgrade to it.
inline constexpr std::string_view kLive =
    "name: live\ninterfaces:\n  live:\n    ws: \"on\"\n"
    "    actions:\n      - {name: Echo, hide_metrics: true, json_output: a|body|}\n";
inline constexpr std::string_view kLiveUpgrade =
    "GET /ws/3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807/production/live HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// An upgrade to MQTT over WebSocket.
inline constexpr std::string_view kMqttUpgrade =
    "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n\r\n";

// The head of a client's WebSocket frame (`first`: its FIN bit and opcode) announcing `length`
// bytes, masked with a zero key, so that the payload reads as it is.
inline std::string frame_head(unsigned char first, std::uint64_t length) {
  std::string head(1, static_cast<char>(first));
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    head += '\xfe';
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xff);
  } else {
    head += '\xff';
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  }
  head.append(4, '\0');
  return head;
}

// A client's message in one frame: text (0x81) or binary (0x82).
inline std::string client_frame(unsigned char first, std::string_view payload) {
  return frame_head(first, payload.size()) + std::string(payload);
}

// Reads until the answer's head has come or the server has closed; true when it is "101". The
// bound of thirty seconds only ends the wait.
inline bool upgraded(Client& client) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (client.received().find("\r\n\r\n") == std::string::npos) {
    if (client.closed_by_server() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(2ms);
  }
  return client.received().starts_with("HTTP/1.1 101");
}

}  // namespace corvane::testing
