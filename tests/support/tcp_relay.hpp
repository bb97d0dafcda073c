#pragma once
// A TCP relay on a loopback port in front of a server of the machine: clients that connect
// through it lose their server, and reach none, once it stops, as in an outage of the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/loopback_listener.hpp"

namespace corvane::testing {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t upstream)
      : upstream_(upstream), listener_([this](int fd) { relay(fd); }) {}

  std::uint16_t port() const { return listener_.port(); }
  // Ends every relayed connection and closes the port; nothing is accepted afterwards.
  void stop() { listener_.stop(); }

  // The port of a URL of the form scheme://[user@]host:port/...
  static std::uint16_t port_in(const std::string& url) {
    const auto colon = port_colon(url);
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }
  // `url` with its port replaced by the relay's.
  std::string through(const std::string& url) const {
    const auto colon = port_colon(url);
    return url.substr(0, colon + 1) + std::to_string(port()) + url.substr(url.find('/', colon));
  }

 private:
  static std::size_t port_colon(const std::string& url) {
    const auto at = url.find('@');
    return url.find(':', at == std::string::npos ? url.find("//") + 2 : at);
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(upstream_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && !listener_.stopping()) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        const auto got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got),
                                 MSG_NOSIGNAL) == got;
      }
    }
    ::close(server);
  }

  std::uint16_t upstream_;
  ThreadedListener listener_;
};

}  // namespace corvane::testing
