#pragma once
// Ports for servers and peers a test starts: a loopback port below the kernel's range for
// outgoing connections, claimed for the test process so that no other test process picks it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::testing {

// A loopback listening socket on a free port below the kernel's range for outgoing connections:
// a port from that range, once released, can be taken as the source port of one of the many
// client connections the suites open, and the server under test could then not bind it. A port
// is also claimed for the rest of the test process by a lock file that the other test processes
// respect, so none picks it while the server under test is still starting. Closing the socket
// leaves the port free for that server.
class PortHolder {
 public:
  PortHolder() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const int first = std::max(1025, low - 16000);
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200 && low > first; ++attempt) {
      if (listen_on(first + static_cast<int>(random() % static_cast<unsigned>(low - first)))) {
        return;
      }
    }
    listen_on(0);
  }
  // One holder owns the socket: a copy would close it when either went.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  PortHolder(PortHolder&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  PortHolder& operator=(PortHolder&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      port_ = other.port_;
    }
    return *this;
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  // The port's lock file, held until the process ends; false when another process holds it.
  static bool claim(int port) {
    const auto dir = std::filesystem::temp_directory_path() / "corvane-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const auto file = dir / (std::to_string(port) + ".lock");
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no lock files here: the bind alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    return true;  // the descriptor stays open, and the lock with it
  }

  bool listen_on(int port) {
    if (port != 0 && !claim(port)) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      release();
      return false;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
};

// A free port for a server under test to bind: claimed for this test process, its socket closed.
inline int free_server_port() { return PortHolder().port(); }

}  // namespace corvane::testing
