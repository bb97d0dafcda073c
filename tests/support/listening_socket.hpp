#pragma once
// Breaking a listening socket of a running process, for tests of what a listener does when its
// accepts fail for good: the socket is taken from the process (pidfd_getfd, Linux 5.6 and later;
// the process must be this one or a child) and shut down, after which every accept on it fails
// (EINVAL) while the listener's descriptor stays open.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::testing {

// Shuts down the socket of `pid` that listens on TCP `port`; the reason when it cannot.
inline std::expected<void, std::string> shut_down_listening_socket(pid_t pid, int port) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::unexpected(std::string("pidfd_open: ") + std::strerror(errno));
  std::string failure = "no socket listening on port " + std::to_string(port);
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    int number = 0;
    try {
      number = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
    if (fd < 0) {
      failure = std::string("pidfd_getfd: ") + std::strerror(errno);
      if (errno == ENOSYS || errno == EPERM) break;
      continue;
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    const bool ours =
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
        ((address.ss_family == AF_INET &&
          ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) ||
         (address.ss_family == AF_INET6 &&
          ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port) == port));
    const bool shut = ours && ::shutdown(fd, SHUT_RD) == 0;
    ::close(fd);
    if (shut) {
      ::close(process);
      return {};
    }
  }
  ::close(process);
  return std::unexpected(failure);
}

}  // namespace corvane::testing
