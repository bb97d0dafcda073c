#pragma once
// A stand-in `tailscale` program put first on PATH for the life of the object: a shell script
// (written by the test) in a temporary directory of its own. Tailscale has no Debian package, so
// peer discovery is tested only this way. The peers it lists are nodes on port 8081 of loopback
// addresses; `connects_8081` tells whether one answers there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing {

class PathWithTailscale {
 public:
  explicit PathWithTailscale(const std::string& script) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-ts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tailscale") << script;
    std::filesystem::permissions(dir_ / "tailscale", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_).c_str(), 1);
  }
  ~PathWithTailscale() {
    ::setenv("PATH", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PathWithTailscale(const PathWithTailscale&) = delete;
  PathWithTailscale& operator=(const PathWithTailscale&) = delete;

 private:
  std::filesystem::path dir_;
  std::string old_;
};

// Whether something accepts connections on port 8081 of the IPv4 `address`.
inline bool connects_8081(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8081);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane::testing
