#pragma once
// A TCP connection to a port on loopback, for tests that speak a protocol byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace corvane::testing {

// The connected socket, or -1 when nothing accepts on the port. With `source` (another loopback
// address, such as 127.0.0.2) the connection comes from there: the server sees another client.
// An IPv6 source (an address of the loopback of a namespace of the test's own, own_network.hpp)
// connects to ::1, where a server listening on "::" takes it.
inline int connect_loopback(int port, const char* source = nullptr) {
  const bool v6 = source != nullptr && std::strchr(source, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (v6) {
    auto& from = reinterpret_cast<sockaddr_in6&>(local);
    auto& to = reinterpret_cast<sockaddr_in6&>(remote);
    from.sin6_family = to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    if (::inet_pton(AF_INET6, source, &from.sin6_addr) != 1) length = 0;
  } else {
    auto& from = reinterpret_cast<sockaddr_in&>(local);
    auto& to = reinterpret_cast<sockaddr_in&>(remote);
    from.sin_family = to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
    if (source != nullptr && ::inet_pton(AF_INET, source, &from.sin_addr) != 1) length = 0;
  }
  if (length == 0 ||
      (source != nullptr && ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvane::testing
