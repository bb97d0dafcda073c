#pragma once
// A stand-in `tailscale` program put first on PATH for the life of the object: a shell script
// (written by the test) in a temporary directory of its own. Tailscale has no Debian package, so
// peer discovery is tested only this way.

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

}  // namespace corvane::testing
