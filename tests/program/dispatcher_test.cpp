/*
 * Runs the program's entry point in child processes and checks the exit status and the error
 * output of each run. Both tests hand their arguments and environment to one helper inside a gtest
 * exit assertion, so the helper ends the child and the test process goes on. Environment changes
 * die with the child, while files it writes stay on disk, and the sealing test relies on that to
 * pass the result of one run to the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program/entry.hpp"

namespace {

using corvane::program::run_main;

// Runs the whole program in the calling (child) process with these arguments and environment
// additions, ending it with the status run_main returns.
[[noreturn]] void run_program(std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  // Clears what the child inherits from the shell running the tests, since a leftover CX_RUN_MODE
  // would change how the arguments are read. This has to come before the case's own variables are
  // set, or it would remove them too.
  for (const char* name : {"CX_RUN_MODE", "__CX_DEC_CFG", "__CX_ENC_CFG", "CORVANE_CONFIG",
                           "CORVANE_CONFIG_DIR", "CORVANE_CONFIG_IDS", "CORVANE_API_KEY",
                           "CORVANE_DOTENV", "STAGING", "CORVANE_LOG_LVL", "CORVANE_LOG"}) {
    ::unsetenv(name);
  }
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  args.insert(args.begin(), "corvane");
  // The pointers refer to the strings in `args`, so `args` must not change from here on. The
  // closing null is not counted: {"server", "--version"} gives argc 3 and four pointers.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = run_main(static_cast<int>(args.size()), argv.data());
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered output
  // is written out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

struct DispatchCase {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  const char* stderr_pattern;
};

TEST(Dispatcher, CommandsEndWithTheirStatus) {
  const auto state = std::filesystem::temp_directory_path() /
                     ("corvane-dispatch-" + std::to_string(::getpid()));
  // With CX_RUN_MODE set to SERVER the arguments are the server's own, which is why the word
  // "server" is itself rejected with status 2.
  const DispatchCase cases[] = {
      {{}, {}, 2, "requires a subcommand"},
      {{"--version"}, {}, 0, ""},
      {{"--help"}, {}, 0, ""},
      {{"server", "--version"}, {}, 2, "unexpected argument '--version'"},
      {{"whoami"}, {{"CORVANE_STATE_DIR", state.string()}}, 1, "Error: not connected"},
      {{"logout"}, {{"CORVANE_STATE_DIR", state.string()}}, 0, ""},
      {{"login"}, {{"CORVANE_API_BASE", "http://login.example.com"}}, 1,
       "Error: CORVANE_API_BASE must be an https URL"},
      {{"runtime", "install"}, {{"CORVANE_DOWNLOAD_URL", " "}}, 1,
       "Error: CORVANE_DOWNLOAD_URL is not set"},
      // A cli run that cannot find its interface fails instead of reporting success.
      {{"cli", "--interface", "orders"}, {}, 1, "interface not found"},
      {{"cli", "--interface", "orders", "--config", "a.yaml"}, {}, 1, "cannot start"},
      // Server start-ups that end before serving: a port out of range.
      {{"server", "--port", "70000", "--udp-port", "0"}, {}, 1, "invalid port 70000"},
      {{"--port", "-1", "--udp-port", "0"}, {{"CX_RUN_MODE", "SERVER"}}, 1, "invalid port -1"},
      {{"server"}, {{"CX_RUN_MODE", "SERVER"}}, 2, "unexpected argument 'server'"},
      {{"--interface", "x"}, {{"CX_RUN_MODE", "CLI"}}, 1, "interface not found"},
      {{"anything"}, {{"CX_RUN_MODE", "SERVER_MANAGED_CX"}}, 1,
       "the sealed configuration is not loaded"},
      {{"server", "--dotenv", "/nonexistent/.env"}, {}, 1, "cannot open the dotenv file"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& word : c.args) joined += word + " ";
    EXPECT_EXIT(run_program(c.args, c.env), ::testing::ExitedWithCode(c.status), c.stderr_pattern)
        << joined;
  }
}

TEST(Dispatcher, SealingEndsAtOnceAndOpeningFailuresAreFatal) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-seal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "settings.json";
  // The temporary stream closes at the end of this statement, so the child finds the complete
  // file.
  std::ofstream(input) << R"({"mvkey":"x"})";
  // Sealing wins over CX_RUN_MODE and starts nothing else.
  EXPECT_EXIT(run_program({"server"}, {{"__CX_ENC_CFG", input.string()}, {"CX_RUN_MODE", "CLI"}}),
              ::testing::ExitedWithCode(0), "");
  // The child wrote this file, and the next run takes it as its input.
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.encrypted"));
  // Opening wins over sealing; without the private key it is fatal.
  EXPECT_EXIT(run_program({}, {{"__CX_DEC_CFG", (dir / "settings.json.encrypted").string()},
                               {"__CX_ENC_CFG", input.string()}}),
              ::testing::ExitedWithCode(101), "cx-external-prod-private.pem");
  std::filesystem::remove_all(dir);
}

}  // namespace
