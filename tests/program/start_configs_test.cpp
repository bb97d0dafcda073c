/*
 * Checks that the program's configuration arguments either load or stop the start with a clear
 * message. Each case runs the whole program in a child process through a gtest exit assertion,
 * which compares the exit status and matches stderr against a pattern. The parent writes the files
 * first, and the children read them by path, so the directory must outlive the loop.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "program/entry.hpp"

namespace {

// Runs the whole program in the calling (child) process and ends it with run_main's status.
[[noreturn]] void run_program(std::vector<std::string> args) {
  // Clears settings inherited from the caller's shell, which could otherwise change a case's
  // outcome. This happens in the child, so the parent's environment stays as it was.
  for (const char* name : {"CX_RUN_MODE", "__CX_DEC_CFG", "__CX_ENC_CFG", "CORVANE_CONFIG",
                           "CORVANE_CONFIG_DIR", "CORVANE_CONFIG_IDS", "CORVANE_API_KEY",
                           "CORVANE_DOTENV", "STAGING", "CORVANE_LOG_LVL", "CORVANE_LOG"}) {
    ::unsetenv(name);
  }
  // The argv pointers refer to the strings inside args, so args must not change once they are
  // collected. The closing null is not counted in argc.
  args.insert(args.begin(), "corvane");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = corvane::program::run_main(static_cast<int>(args.size()), argv.data());
  // _Exit does not flush stdio buffers, so output still held there would be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Without the variable, the path is relative to the working directory, which then has to be the
// source root.
std::filesystem::path fixtures() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "tests" / "loading" / "fixtures";
}

TEST(StartConfigs, SourcesLoadIntoTheRegistryOrStopTheStart) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bad" / "modules");
  std::ofstream(dir / "settings.yaml") << "name: s\ninterfaces:\n  ping: {output: cli, actions: []}\n";
  std::ofstream(dir / "settings.json") << "{}";
  std::ofstream(dir / "bad" / "modules" / "m.yml") << "- not a module\n";
  std::filesystem::create_directories(dir / "notes");
  std::ofstream(dir / "notes" / "vars.yml") << "region: eu\n";
  const std::string d = dir.string();

  struct Case {
    std::vector<std::string> args;
    const char* stderr_pattern;
    int status = 1;
  };
  // settings.json exists and settings.YML does not, yet both get the extension message: the
  // extension is checked before existence, and its case matters.
  const Case cases[] = {
      {{"--config", d + "/settings.json"}, "does not end with a valid extension: yml, yaml"},
      {{"--config", d + "/settings.YML"}, "does not end with a valid extension: yml, yaml"},
      {{"--config", d + "/missing.yml"}, "missing.yml does not exist"},
      {{"--config-dir", d + "/settings.yaml"}, "settings.yaml should not be a file"},
      {{"--config-dir", d + "/nowhere"}, "config-dir [^ ]*/nowhere does not exist"},
      {{"--config-dir", d + "/bad"}, "modules load failed: invalid module"},
      {{"--config-dir", d + "/notes"},
       "every file in --config-dir is loaded as a config.*cannot start: [^ ]*/notes/vars.yml: "
       "Error in "},
      {{"--config-dir", (fixtures() / "chain").string()},
       "cannot start: [^ ]*nine.yml: module resolve: nesting too deep"},
      // Loaded: the run goes on to the cli step, which runs the interface.
      {{"--config", d + "/settings.yaml"}, "\"configs_local\":1", 0},
      {{"--config-dir", (fixtures() / "collect").string()}, "\"configs_local\":2", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"cli", "--interface", "ping"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EXIT(run_program(args), ::testing::ExitedWithCode(c.status), c.stderr_pattern)
        << c.args[1];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
