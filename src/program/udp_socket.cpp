/*
 * Takes one UDP port for the process by binding a socket and keeping its descriptor in an atomic
 * slot. set_udp_line_socket chooses the port, gets a bound socket from bind_udp and publishes it
 * with a compare-exchange, so concurrent callers end up sharing one descriptor. A failed bind
 * leaves the slot at -1, and a later call tries again. bind_udp touches no shared state: its
 * caller owns the returned descriptor and must close it.
 */
#include "program/udp_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/log.hpp"
#include "program/arguments.hpp"

namespace corvane::program {

namespace {

constexpr std::int32_t kDefaultUdpPort = 4119;
// Every IPv4 interface: the socket only holds the port (nothing is read or sent on it).
constexpr const char* kBindHost = "0.0.0.0";
constexpr const char* kTarget = "corvane_core";

std::atomic<int> g_socket{-1};

}  // namespace

std::expected<int, std::string> bind_udp(const std::string& host, std::int64_t port) {
  // Checked before the resolver sees it: -1 and 65536 are refused here, while 0 passes and lets
  // the system pick a free port.
  if (port < 0 || port > 65535) return std::unexpected(std::string("invalid socket address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string error = "invalid socket address";
  int bound = -1;
  // Tries the resolved addresses in order and stops at the first that binds; if none does, the
  // error of the last attempt is returned.
  for (const addrinfo* a = found; a && bound < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Read errno before the close, which may overwrite it.
      error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    bound = fd;
  }
  ::freeaddrinfo(found);
  if (bound < 0) return std::unexpected(error);
  return bound;
}

void set_udp_line_socket() {
  if (g_socket.load(std::memory_order_acquire) >= 0) {
    CORVANE_DEBUG(kTarget, "udp line socket already set", {"port", std::string_view("4119")});
    return;
  }
  CORVANE_DEBUG(kTarget, "establishing udp line socket protocol");
  std::int32_t port = kDefaultUdpPort;
  if (const auto* arguments = stored_arguments()) {
    if (arguments->udp_port) port = *arguments->udp_port;
  }
  auto bound = bind_udp(kBindHost, port);
  if (!bound) {
    CORVANE_WARN(kTarget,
                 "failed to bind udp metrics socket; metrics egress disabled for this instance "
                 "(set --udp-port to a free port to enable it)",
                 {"port", static_cast<std::int64_t>(port)}, {"error", std::string_view(bound.error())});
    return;
  }
  int expected = -1;
  if (!g_socket.compare_exchange_strong(expected, *bound, std::memory_order_acq_rel)) {
    ::close(*bound);  // another caller filled the slot first
  }
}


}  // namespace corvane::program
