#pragma once
// Shared pieces of the MQTT system's tests: running a peer script of this folder with the
// system's Python (where paho-mqtt loads) and the test runtime.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include <boost/json.hpp>

#include "support/test_runtime.hpp"

namespace corvane::mqtt::testing {

inline std::filesystem::path tests_dir() {
  if (const char* root = std::getenv("CORVANE_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / "tests" / "mqtt";
  }
  return std::filesystem::path(__FILE__).parent_path();
}

// Runs "/usr/bin/python3 broker_peer.py SCENARIO V4 V5"; the script prints why it failed.
inline int run_peer(const std::string& scenario, std::uint16_t v4, std::uint16_t v5) {
  const std::string command = "/usr/bin/python3 " + (tests_dir() / "broker_peer.py").string() +
                              " " + scenario + " " + std::to_string(v4) + " " +
                              std::to_string(v5);
  return std::system(command.c_str());
}

// What a shell command writes to its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out;
}

inline bool have_paho() {
  return std::system("/usr/bin/python3 -c 'import paho.mqtt.client' >/dev/null 2>&1") == 0;
}

// ---- descriptor limits and log records ----

// For a server's `in_child`: the program starts with a soft descriptor limit of `n`.
inline std::function<void()> descriptor_limit(rlim_t n) {
  return [n] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
}

// Lets this process hold `n` descriptors (within its hard limit), for the sockets it floods with.
inline void allow_own_descriptors(rlim_t n) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, n));
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// The JSON log records of one message.
inline std::vector<boost::json::object> log_records(const std::string& log,
                                                    std::string_view message) {
  std::vector<boost::json::object> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) == std::string::npos) continue;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto* text = value.as_object().at("fields").as_object().at("message").if_string();
    if (text && std::string_view(*text) == message) out.push_back(value.as_object());
  }
  return out;
}

// ---- MQTT on a plain socket ----

// First byte, remaining length (shortest form), body.
inline std::string mqtt_packet(std::uint8_t first, std::string_view body) {
  std::string out(1, static_cast<char>(first));
  for (std::size_t length = body.size();;) {
    const auto byte = static_cast<char>(length % 128);
    length /= 128;
    out += static_cast<char>(byte | (length ? 0x80 : 0));
    if (!length) break;
  }
  return out + std::string(body);
}

inline std::string mqtt_string(std::string_view text) {
  std::string out{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
  return out + std::string(text);
}

// A CONNECT without login (clean, keep-alive 60) in the layout of `level` (4 or 5); a user name
// without password when given.
inline std::string mqtt_connect(std::string_view client_id, int level = 4,
                                std::string_view username = {}) {
  std::string body = mqtt_string("MQTT");
  body += static_cast<char>(level);
  body += static_cast<char>(username.empty() ? 0x02 : 0x82);
  body += std::string("\x00\x3c", 2);
  if (level == 5) body += '\0';
  body += mqtt_string(client_id);
  if (!username.empty()) body += mqtt_string(username);
  return mqtt_packet(0x10, body);
}

// A 3.1.1 CONNECT with a user name and a password (clean, keep-alive 60).
inline std::string mqtt_login_connect(std::string_view client_id, std::string_view user,
                                      std::string_view password) {
  std::string body = mqtt_string("MQTT") + '\x04' + '\xC2' + std::string("\x00\x3c", 2);
  body += mqtt_string(client_id) + mqtt_string(user) + mqtt_string(password);
  return mqtt_packet(0x10, body);
}

// A blocking TCP client of a loopback listener.
class RawSocket {
 public:
  // From `source` (an address of the loopback network) when given. An IPv6 `host` ("::1") takes
  // an IPv6 source (an address of a namespace of the test's own).
  explicit RawSocket(int port, const char* host = "127.0.0.1", const char* source = nullptr) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = sizeof(sockaddr_in);
    if (v6) {
      auto& near = reinterpret_cast<sockaddr_in6&>(from);
      auto& far = reinterpret_cast<sockaddr_in6&>(to);
      near.sin6_family = far.sin6_family = AF_INET6;
      if (source) ::inet_pton(AF_INET6, source, &near.sin6_addr);
      ::inet_pton(AF_INET6, host, &far.sin6_addr);
      far.sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof(sockaddr_in6);
    } else {
      auto& near = reinterpret_cast<sockaddr_in&>(from);
      auto& far = reinterpret_cast<sockaddr_in&>(to);
      near.sin_family = far.sin_family = AF_INET;
      if (source) ::inet_pton(AF_INET, source, &near.sin_addr);
      ::inet_pton(AF_INET, host, &far.sin_addr);
      far.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    if (source && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() { close(); }
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Whether every byte went out (false once the peer has closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next whole packet, or nothing when the time passes or the peer closes first.
  std::optional<std::string> read_packet(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto packet = take()) return packet;
      if (!fill(end)) return std::nullopt;
    }
  }

  // Whether the peer closes within the time; what it sent before stays in `received`.
  // Prints how long it waited.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    while (fill(end)) {
    }
    std::cout << (closed_ ? "closed after " : "still open after ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    return closed_;
  }

  // The bytes read and not yet taken as packets.
  const std::string& received() const { return received_; }

 private:
  std::optional<std::string> take() {
    std::size_t length = 0;
    std::size_t at = 1;
    for (; at < received_.size() && at <= 4; ++at) {
      const auto byte = static_cast<std::uint8_t>(received_[at]);
      length |= static_cast<std::size_t>(byte & 0x7F) << (7 * (at - 1));
      if ((byte & 0x80) == 0) break;
    }
    if (at >= received_.size() || received_.size() < at + 1 + length) return std::nullopt;
    std::string packet = received_.substr(0, at + 1 + length);
    received_.erase(0, packet.size());
    return packet;
  }

  // Reads what comes before the end; false when nothing came in time or the peer closed.
  bool fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16'384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace corvane::mqtt::testing
