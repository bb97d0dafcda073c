#pragma once
// Helper processes for tests (openssl, tinyproxy, danted): started on loopback ports, stopped by
// their own process id when the test ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/port_holder.hpp"

extern char** environ;

namespace corvane::http_client::testing {

// Finds a program on PATH or in the usual system folders.
inline std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    auto dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Without CORVANE_TEST_SERVICES_REQUIRED a missing helper program skips the test.
inline bool services_required() { return std::getenv("CORVANE_TEST_SERVICES_REQUIRED") != nullptr; }

// A loopback port for a peer to listen on: below the range outgoing connections take their ports
// from, and claimed against the other test processes.
inline int free_port() { return corvane::testing::free_server_port(); }

inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a command to completion; its exit status.
inline int run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ChildProcess {
 public:
  // `dir`, when given, is the program's working directory. The program's error output goes to a
  // file of its own, read back by `failure()` when it did not start.
  ChildProcess(const std::vector<std::string>& args, int port, const std::string& dir = {})
      : errors_(std::filesystem::temp_directory_path() /
                ("cv-peer-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()) +
                 ".err")) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits for the listener; the helper programs start in well under a second, a loaded machine
    // takes longer. One that ends first (its port was taken) is not waited for.
    for (int i = 0; i < 800 && pid_ > 0 && !port_open(port); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                   : "ended by signal " + std::to_string(WTERMSIG(status));
      }
      if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ready_ = pid_ > 0 && port_open(port);
    if (!ready_ && ended_.empty()) ended_ = "did not listen on port " + std::to_string(port);
  }
  // A peer that lets SIGTERM pass (tinyproxy, when the signal comes while it starts up) is
  // killed after a grace period instead of holding the test up.
  ~ChildProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove(errors_, ignored);
  }
  bool ready() const { return ready_; }
  // Why the program is not serving, with the end of what it wrote to its error output.
  std::string failure() const {
    std::ifstream in(errors_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
    return ended_ + (text.empty() ? std::string() : ": " + text);
  }

 private:
  static int next_id() {
    static int n = 0;
    return ++n;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::filesystem::path errors_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string ended_;
};

// Starts the program `args_for(port)` gives on a port found free, with another port when it could
// not listen on that one: a test beside this one may take a free port before the program binds it.
// Sets `port`; nothing when three ports failed, each failure written to the error output.
inline std::unique_ptr<ChildProcess> start_on_free_port(
    const std::function<std::vector<std::string>(int)>& args_for, int& port,
    const std::string& dir = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_port();
    auto args = args_for(port);
    auto child = std::make_unique<ChildProcess>(args, port, dir);
    if (child->ready()) return child;
    std::cerr << args.front() << " on port " << port << ": " << child->failure() << "\n";
  }
  return nullptr;
}

// A private folder under the temporary directory, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("cv-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::http_client::testing
