// Where the egress policy checks a run's connections (`CORVANE__EGRESS`), the variables client
// libraries read by themselves are taken out of the process's environment once, before the
// runtime starts a thread: the debug line of `corvane server` and `corvane cli` says how many the
// process held then and that it had one thread. Whichever source set them (the environment it
// was started with, the working directory's `.env`, the `--dotenv` file), no run reads them,
// while a run reads another variable of each source.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

struct Variable {
  const char* name;
  const char* value;
  const char* source;  // "environment", ".env" or "--dotenv"
  bool withheld;
};

constexpr Variable kVariables[] = {
    {"PGSERVICE", "node-service", "environment", true},
    {"TDSHOST", "node-tds-host", ".env", true},
    {"SSLKEYLOGFILE", "/nonexistent/node-keys", "--dotenv", true},
    {"NODE_ENV_MARK", "from-environment", "environment", false},
    {"NODE_DOTFILE_MARK", "from-dotfile", ".env", false},
    {"NODE_OPTION_MARK", "from-option", "--dotenv", false},
};

// One action per variable, each reading it with an environment marker.
std::string config_text() {
  std::string text = "name: environment\ninterfaces:\n  env:\n    actions:\n";
  for (const auto& v : kVariables) {
    text += std::string("      - name: ") + v.name + "\n        json_output: {\"value\": \"a|env::" +
            v.name + "|\"}\n";
  }
  return text;
}

// The "node environment withheld" line of a debug log; empty when there is none.
bj::object withheld_line(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"node environment withheld\"") == std::string::npos) continue;
    boost::system::error_code ec;
    const auto parsed = bj::parse(line, ec);
    if (!ec && parsed.is_object()) return parsed.at("fields").as_object();
  }
  return {};
}

TEST(NodeEnvironment, WithheldBeforeTheFirstThreadAndReadByNoRun) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  std::ofstream(work / "environment.yaml") << config_text();
  std::ofstream dotfile(work / ".env");
  std::ofstream option(work / "option.env");
  std::vector<std::pair<std::string, std::string>> env = {{"CORVANE__EGRESS", "public"}};
  for (const auto& v : kVariables) {
    const std::string line = std::string(v.name) + "=" + v.value + "\n";
    if (std::string_view(v.source) == "environment") env.emplace_back(v.name, v.value);
    if (std::string_view(v.source) == ".env") dotfile << line;
    if (std::string_view(v.source) == "--dotenv") option << line;
  }
  dotfile.close();
  option.close();
  use_free_mqtt_ports(env);
  const std::string work_dir = work.string();

  for (const bool serving : {true, false}) {
    SCOPED_TRACE(serving ? "corvane server" : "corvane cli");
    const int port = free_server_port();
    std::vector<std::string> args = {"--config", (work / "environment.yaml").string(), "--dotenv",
                                     (work / "option.env").string(), "--log-level", "debug",
                                     "--udp-port", "0"};
    if (serving) {
      args.insert(args.begin(), "server");
      args.insert(args.end(), {"--address", "127.0.0.1", "--port", std::to_string(port),
                               "--metrics-address", "off"});
    } else {
      args.insert(args.begin(), {"cli", "--interface", "env"});
    }
    // Started in the directory of the .env file.
    Process process(args, dir.path(), env, [&work_dir] {
      if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
    });
    std::string answer;
    if (serving) {
      ASSERT_TRUE(wait_until_live(process, port)) << process.err();
      answer = http_request(port, "GET", "/env").body;
      process.signal(SIGTERM);
    }
    process.wait(std::chrono::seconds(60));
    if (!serving) answer = process.out();
    const bj::object line = withheld_line(process.err());
    ASSERT_FALSE(line.empty()) << process.err().substr(0, 3000);
    EXPECT_EQ(line.at("variables"), 3) << bj::serialize(line);
    EXPECT_EQ(line.at("threads"), 1) << bj::serialize(line);

    boost::system::error_code ec;
    const auto parsed = bj::parse(answer, ec);
    ASSERT_FALSE(ec) << answer;
    const auto& data = parsed.at("data").as_object();
    for (const auto& v : kVariables) {
      SCOPED_TRACE(std::string(v.name) + " from " + v.source);
      const auto& action = data.at(v.name).as_object();
      if (v.withheld) {
        EXPECT_EQ(bj::serialize(action.at("errors")),
                  "[\"environment variable not found: " + std::string(v.name) + "\"]")
            << bj::serialize(action);
      } else {
        EXPECT_EQ(action.at("data").at("value"), v.value) << bj::serialize(action);
      }
    }
    std::cout << (serving ? "server" : "cli") << ": " << bj::serialize(line) << "\n";
  }
}

}  // namespace
}  // namespace corvane::testing
