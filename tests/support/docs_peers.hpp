#pragma once
// The outside programs of the API documentation tests: the OpenAPI validator (swagger-parser, in
// .deps/openapi-validator from scripts/setup.sh) and headless Chromium. Without one a test skips
// when run by hand and fails when the suite runs with its services
// (CORVANE_TEST_SERVICES_REQUIRED).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::testing::docs {

inline bool services_required() {
  const char* v = std::getenv("CORVANE_TEST_SERVICES_REQUIRED");
  return v && *v && std::string(v) != "0";
}

inline std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return root ? std::filesystem::path(root) : std::filesystem::current_path();
}

// The first executable of that name on PATH.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the program with its arguments (no shell) and collects what it writes; a program still
// running after `limit` is killed and reported with status -1.
inline CommandResult run_program(const std::vector<std::string>& argv,
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  CommandResult result;
  // Spawned, not forked: this process may have threads, and a child of a fork may take none of
  // their locks (an allocation included) before its exec.
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    result.status = 127;
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = !killed && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// node and the validator's modules, or a message saying what is missing.
struct Validator {
  std::filesystem::path node;
  std::filesystem::path script;
  std::filesystem::path modules;
};
inline std::optional<Validator> find_validator(std::string& missing) {
  Validator v;
  auto node = find_program("node");
  v.script = source_dir() / "tests/support/openapi_validator/validate.cjs";
  v.modules = source_dir() / ".deps/openapi-validator/node_modules";
  if (!node) {
    missing = "node is not installed";
    return std::nullopt;
  }
  if (!std::filesystem::exists(v.modules / "@apidevtools/swagger-parser")) {
    missing = "the OpenAPI validator is not installed (scripts/setup.sh --tests)";
    return std::nullopt;
  }
  v.node = *node;
  return v;
}

// Validates the document text; the validator's output on failure.
inline CommandResult validate_openapi(const Validator& v, const std::string& document,
                                      const std::filesystem::path& dir) {
  auto file = dir / "openapi.json";
  std::ofstream(file, std::ios::binary) << document;
  return run_program({v.node.string(), v.script.string(), v.modules.string(), file.string()});
}

}  // namespace corvane::testing::docs

// Skips (by hand) or fails (with services required) when the program or package is missing.
#define REQUIRE_DOCS_PEER(found, missing)                                               \
  if (!(found)) {                                                                       \
    if (::corvane::testing::docs::services_required()) FAIL() << (missing);             \
    GTEST_SKIP() << (missing);                                                          \
  }
