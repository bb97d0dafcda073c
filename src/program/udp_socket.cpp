#include "program/udp_socket.hpp"

#include <arpa/inet.h>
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
constexpr const char* kTarget = "corvane_core";

std::atomic<int> g_socket{-1};

}  // namespace

std::expected<int, std::string> bind_udp_any(std::int64_t port) {
  if (port < 0 || port > 65535) return std::unexpected(std::string("invalid socket address"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

void set_udp_line_socket() {
  if (g_socket.load(std::memory_order_acquire) >= 0) {
    CORVANE_DEBUG(kTarget, "udp line socket already set", {"port", std::string_view("4119")});
    return;
  }
  CORVANE_DEBUG(kTarget, "establishing udp line socket protocol");
  std::int32_t port = kDefaultUdpPort;
  if (const auto* arguments = stored_arguments(); arguments && arguments->udp_port) {
    port = *arguments->udp_port;
  }
  auto bound = bind_udp_any(port);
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

std::optional<std::uint16_t> udp_line_socket_port() {
  const int fd = g_socket.load(std::memory_order_acquire);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  return ntohs(address.sin_port);
}

}  // namespace corvane::program
