#pragma once
// Starting the real corvane executable from tests: one-shot runs with their output and exit
// status, servers on a free loopback port, and a small HTTP/1.1 client for them.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_connect.hpp"
#include "support/port_holder.hpp"
#include "support/whole_file.hpp"

namespace corvane::testing {

// The checkout the tests were built from (the test main sets CORVANE_SOURCE_DIR when ctest has
// not), and an example configuration in it.
inline std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".");
}
inline std::filesystem::path example(const std::string& name) {
  return source_dir() / "examples" / name;
}

inline std::string read_whole(const std::filesystem::path& path) { return whole_file_text(path); }

// A shell command's exit status with what it printed (its standard error too).
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A private directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A started corvane process whose standard output and error go to files. `in_child` runs in the
// child just before the program starts (resource limits, inherited descriptors).
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& dir,
          const std::vector<std::pair<std::string, std::string>>& env = {},
          const std::function<void()>& in_child = {})
      : out_(dir / ("out-" + std::to_string(++counter()))),
        err_(dir / ("err-" + std::to_string(counter()))) {
    // Everything the child needs is made here. The program is spawned (no fork handlers, no copy
    // of this threaded process's locks); with `in_child` it is forked, and between fork and exec
    // the child of a process with threads (the tests' fake peers) may only make
    // async-signal-safe calls: an allocation or a library lock taken there can hang it before the
    // program ever starts.
    // CORVANE_TEST_EXECUTABLE runs the same tests against another build of the program.
    const char* other_program = std::getenv("CORVANE_TEST_EXECUTABLE");
    std::string program = other_program && *other_program ? other_program : CORVANE_EXECUTABLE;
    std::vector<std::string> arg_texts;
    arg_texts.push_back(program);
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : arg_texts) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      const bool replaced = std::any_of(env.begin(), env.end(),
                                        [&](const auto& pair) { return pair.first == name; });
      if (!replaced) env_texts.emplace_back(text);
    }
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
    const auto given = [&](std::string_view name) {
      return std::getenv(std::string(name).c_str()) != nullptr ||
             std::any_of(env.begin(), env.end(),
                         [&](const auto& pair) { return pair.first == name; });
    };
    // A server's MQTT listeners on free ports unless the test names them: servers of tests
    // running side by side would otherwise meet on the default ports, which a server cannot
    // start without.
    if (!args.empty() && args.front() == "server") {
      for (const char* name : {"CX_MQTT_V4_PORT", "CX_MQTT_V5_PORT", "CX_MQTT_V4_BACKEND_PORT",
                               "CX_MQTT_V5_BACKEND_PORT"}) {
        if (!given(name)) env_texts.push_back(name + ("=" + std::to_string(free_server_port())));
      }
    }
    // As scripts/test.sh sets it: no shared-memory counters of the MongoDB client library, whose
    // files left by killed processes make a later one with the same pid warn on its stderr.
    if (std::getenv("MONGOC_DISABLE_SHM") == nullptr) env_texts.emplace_back("MONGOC_DISABLE_SHM=1");
    // No metrics listener unless the test asks for one, for the same reason.
    if (!given("CORVANE__METRICS_BIND")) env_texts.emplace_back("CORVANE__METRICS_BIND=off");
    std::vector<char*> envp;
    for (auto& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (!in_child) {
      // Spawned without fork handlers or a copy of this process's locks.
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      // Nothing of the test's own reaches the server: a port holder's socket another thread of
      // the test has open would otherwise keep that port from the server it is meant for.
      ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
      ::posix_spawn_file_actions_destroy(&actions);
      if (pid_ < 0) status_ = 127;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      // The prepared environment is the child's own, for an `in_child` that starts a program.
      environ = envp.data();
      in_child();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) status_ = 127;  // never a kill of pid -1
  }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ended; a process still running after the safety limit is
  // killed and reported as -1.
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *status_;
  }
  bool running() {
    if (status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return false;
    }
    return true;
  }
  void signal(int number) { ::kill(pid_, number); }
  // What the process is doing, for a failure message: the program it runs and its state.
  std::string describe() const {
    std::error_code ec;
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid_);
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    std::string stat = read_whole(proc / "stat");
    if (auto close = stat.rfind(')'); close != std::string::npos) stat = stat.substr(close + 2, 1);
    return "pid " + std::to_string(pid_) + " running " + (ec ? "?" : exe.string()) + ", state " +
           stat + ", waiting in " + read_whole(proc / "wchan");
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_whole(out_); }
  std::string err() const { return read_whole(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// For a server's `in_child`: its soft descriptor limit lowered to `soft`, and no descriptor of the
// test's passed on to it; with `free_below`, every descriptor from there up to the limit is
// taken, so the server is left only the ones below it (and counts the others as held once up).
inline std::function<void()> child_descriptor_limit(rlim_t soft, int free_below = -1) {
  return [soft, free_below] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::close_range(3, ~0U, 0);
    if (free_below < 0) return;
    int null = ::open("/dev/null", O_RDONLY);
    for (int fd = free_below; fd < static_cast<int>(soft); ++fd) ::dup2(null, fd);
    if (null < free_below) ::close(null);
  };
}

// The MQTT system's four listeners on free loopback ports of their own, added to a server's
// environment, so that servers of tests running side by side never meet on the default ports.
// Returns the port of the MQTT 3.1.1 listener clients connect to.
inline int use_free_mqtt_ports(std::vector<std::pair<std::string, std::string>>& env) {
  int clients = 0;
  for (const char* name : {"CX_MQTT_V4_PORT", "CX_MQTT_V5_PORT", "CX_MQTT_V4_BACKEND_PORT",
                           "CX_MQTT_V5_BACKEND_PORT"}) {
    const int port = free_server_port();
    if (clients == 0) clients = port;
    env.emplace_back(name, std::to_string(port));
  }
  return clients;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when there is none.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The allocators told to hand freed memory back at once (mimalloc's, and the address sanitizer's
// quarantine off), so that a server's peak memory is what it held, not what it kept for reuse.
inline std::vector<std::pair<std::string, std::string>> freed_memory_returned_at_once() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options ? options : "";
  if (!value.empty()) value += ':';
  return {{"MIMALLOC_RESET_DELAY", "0"},
          {"MIMALLOC_DECOMMIT_DELAY", "0"},
          {"ASAN_OPTIONS", value + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
}

// The process's resident memory now in kB, with its peak (VmHWM) reset to it.
inline long reset_peak(pid_t pid) {
  std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  return status_kb(pid, "VmRSS");
}

// User and system CPU time of a process, in clock ticks.
inline long cpu_ticks(pid_t pid) {
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  return std::stol(values.at(11)) + std::stol(values.at(12));  // utime and stime
}

// Header lines of a request: name, value.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;  // 0: no connection or no answer
  std::string head;
  std::string body;
};

// One request on its own connection ("Connection: close"), with any further header lines; the
// answer is read to the end, or for at most `limit` when one is given (status 0 when no whole head
// came by then).
inline HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                               const std::string& body = {},
                               const std::string& content_type = "application/json",
                               std::optional<std::chrono::milliseconds> limit = std::nullopt,
                               const HeaderLines& headers = {}) {
  HttpAnswer answer;
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Connection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) {
    request += "Content-Type: " + content_type + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (true) {
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  return answer;
}

// `corvane server` on the loopback `port` serving the configuration directory `configs`, with
// the metrics listener off; its output goes to files in `dir`.
inline std::unique_ptr<Process> serve_directory(const std::filesystem::path& configs,
                                                const std::filesystem::path& dir, int port) {
  return std::make_unique<Process>(
      std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                               "127.0.0.1", "--port", std::to_string(port),
                               "--metrics-address", "off"},
      dir);
}

// curl fetching `urls` in turn, over one connection where the server keeps it: the head of each
// answer (as `curl -D -` prints it) followed by a line "<status> <body bytes> <connections
// opened>" for that answer. The body itself is dropped.
inline std::string curl_in_turn(const std::vector<std::string>& urls) {
  std::string command =
      "curl -s -D - -w '%{http_code} %{size_download} %{num_connects}\\n'";
  for (const auto& url : urls) command += " -o /dev/null '" + url + "'";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Waits until the server answers /livez; fails when the process ended or never answered, saying
// what the process was doing.
inline ::testing::AssertionResult wait_until_live(Process& server, int port) {
  for (int i = 0; i < 600; ++i) {
    if (!server.running()) return ::testing::AssertionFailure() << "the server ended";
    if (http_request(port, "GET", "/livez").status == 200) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << "no answer on port " << port << " after 30 s; "
                                       << server.describe();
}

}  // namespace corvane::testing
