#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "program/arguments.hpp"
#include "program/command_line.hpp"

namespace {

using namespace corvane::program;
using corvane::RunMode;
using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

auto parse(RunMode mode, const std::vector<std::string>& args, const Env& env = {}) {
  return parse_command_line(*command_for_mode(mode), args, lookup(env));
}

struct ExitCase {
  std::vector<std::string> args;
  Env env;
  int status;
  std::string_view err_contains;  // empty: nothing on standard error
  std::string_view out_contains;
};

TEST(CommandLine, EndsTheProcessWithTheRightStatusAndStream) {
  const ExitCase cases[] = {
      {{}, {}, 2, "requires a subcommand", ""},
      {{"--help"}, {}, 0, "", "Version: 3.11.0"},
      {{"help"}, {}, 0, "", "Commands:"},
      {{"help", "server"}, {}, 0, "", "Corvane Engine: Server Mode"},
      {{"--version"}, {}, 0, "", "Corvane 3.11.0\n"},
      {{"server", "--version"}, {}, 2, "unexpected argument '--version'", ""},
      {{"server"}, {}, 2, "Corvane Engine: Server Mode", ""},
      {{"cli"}, {}, 2, "Corvane Engine: CLI Mode", ""},
      {{"runtime"}, {}, 2, "Download a runtime worker", ""},
      {{"server", "--help"}, {}, 0, "", "--metrics-address <metrics-address>"},
      {{"bogus"}, {}, 2, "unrecognized subcommand 'bogus'", ""},
      {{"server", "--bogus", "1"}, {}, 2, "unexpected argument '--bogus'", ""},
      {{"server", "--config-dir", "d"}, {{"CORVANE_CONFIG", "c.yaml"}}, 2, "cannot be used with",
       ""},
      {{"server", "--config", "c", "--config-ids", "*"}, {}, 2, "cannot be used with", ""},
      {{"cli", "--config", "c.yaml"}, {}, 2, "--interface <interface>", ""},
      {{"server", "--port", "2147483648"}, {}, 2, "invalid value '2147483648'", ""},
      {{"server", "--port", "five"}, {}, 2, "invalid value 'five'", ""},
      {{"server", "--port", "1", "--port", "2"}, {}, 2, "cannot be used multiple times", ""},
      {{"server", "--port"}, {}, 2, "a value is required for '--port <port>'", ""},
      {{"cli", "--interface", "i", "--run-tests"}, {}, 2, "a value is required", ""},
      {{"cli", "--interface", "i", "--run-tests", "yes"}, {}, 2, "invalid value 'yes'", ""},
      {{"server", "--port", "1"}, {{"STAGING", "1"}}, 2, "invalid value '1'", ""},
      {{"server", "--dotenv", ""}, {}, 2, "invalid value ''", ""},
      {{"server"}, {{"CORVANE_DOTENV", ""}}, 2, "invalid value ''", ""},
      {{"login", "--no-browser=yes"}, {}, 2, "unexpected value 'yes'", ""},
      {{"login", "--no-browser", "--no-browser"}, {}, 2, "cannot be used multiple times", ""},
      {{"logout", "extra"}, {}, 2, "unexpected argument 'extra'", ""},
      {{"runtime", "install", "a", "b"}, {}, 2, "unexpected argument 'b'", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& word : c.args) joined += word + " ";
    const auto result = parse(RunMode::Unset, c.args, c.env);
    ASSERT_FALSE(result.has_value()) << joined;
    EXPECT_EQ(result.error().status, c.status) << joined;
    if (c.err_contains.empty()) {
      EXPECT_EQ(result.error().err, "") << joined;
    } else {
      EXPECT_NE(result.error().err.find(c.err_contains), std::string::npos)
          << joined << "\n" << result.error().err;
      EXPECT_EQ(result.error().out, "") << joined;
    }
    if (!c.out_contains.empty()) {
      EXPECT_NE(result.error().out.find(c.out_contains), std::string::npos)
          << joined << "\n" << result.error().out;
    }
  }
}

TEST(CommandLine, ValuesComeFromTheLineThenTheEnvironmentThenDefaults) {
  const Env env{{"CORVANE_CONFIG_DIR", "/srv/configs"}, {"STAGING", "true"}};
  auto server = parse(RunMode::Unset, {"server"}, env);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->path, std::vector<std::string>{"server"});
  EXPECT_EQ(server->path_value("config-dir"), std::filesystem::path("/srv/configs"));
  EXPECT_EQ(server->boolean("staging"), true);
  EXPECT_EQ(server->text("log-level"), "info");
  EXPECT_EQ(server->text("address"), "0.0.0.0");
  EXPECT_EQ(server->int32("port"), 4111);
  EXPECT_EQ(server->int32("udp-port"), 4119);
  EXPECT_EQ(server->text("metrics-address"), "127.0.0.1:9090");
  EXPECT_EQ(server->text("api-key"), std::nullopt);

  auto overridden = parse(RunMode::Unset,
                          {"server", "--port=65536", "--udp-port", "-1", "--log-level", "debug",
                           "--staging", "false", "--api-key="},
                          env);
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->int32("port"), 65536);
  EXPECT_EQ(overridden->int32("udp-port"), -1);
  EXPECT_EQ(overridden->text("log-level"), "debug");
  EXPECT_EQ(overridden->boolean("staging"), false);
  EXPECT_EQ(overridden->text("api-key"), "");

  auto cli = parse(RunMode::Unset, {"cli", "--interface", "orders", "--run-tests", "false"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->text("interface"), "orders");
  EXPECT_EQ(cli->boolean("run-tests"), false);
  EXPECT_EQ(cli->boolean("staging"), false);
  EXPECT_EQ(cli->int32("udp-port"), 4119);
  // The option the taken-port warning names is one a run can be given.
  auto own_port = parse(RunMode::Unset, {"cli", "--interface", "orders", "--udp-port", "0"});
  ASSERT_TRUE(own_port.has_value());
  EXPECT_EQ(own_port->int32("udp-port"), 0);

  auto install = parse(RunMode::Unset, {"runtime", "install"});
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->path, (std::vector<std::string>{"runtime", "install"}));
  EXPECT_EQ(install->positional, "js-deno");
  EXPECT_EQ(install->text("version"), std::nullopt);
  EXPECT_EQ(install->text("dir"), std::nullopt);
  EXPECT_FALSE(install->flag("force"));

  auto pinned = parse(RunMode::Unset, {"runtime", "install", "js-node", "--version", "1.2", "--force"});
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->positional, "js-node");
  EXPECT_EQ(pinned->text("version"), "1.2");
  EXPECT_TRUE(pinned->flag("force"));

  auto login = parse(RunMode::Unset, {"login", "--no-browser"});
  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE(login->flag("no-browser"));
}

TEST(CommandLine, RunModesChooseTheShape) {
  auto server = parse(RunMode::Server, {"--port", "5000"});
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(server->path.empty());
  EXPECT_EQ(server->int32("port"), 5000);
  // The word "server" is not a subcommand of the server shape.
  EXPECT_FALSE(parse(RunMode::Server, {"server", "--port", "5000"}).has_value());

  auto cli = parse(RunMode::Cli, {"--interface", "x"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->text("interface"), "x");

  for (RunMode mode : {RunMode::Unset, RunMode::Container, RunMode::Lambda}) {
    EXPECT_TRUE(parse(mode, {"server", "--port", "5000"}).has_value());
  }
  EXPECT_FALSE(command_for_mode(RunMode::ManagedServer).has_value());
  EXPECT_FALSE(command_for_mode(RunMode::ManagedContainer).has_value());
}

TEST(CommandLine, HelpNeverShowsTheApiKeyValue) {
  const Env env{{"CORVANE_API_KEY", "secret-key-value"}, {"CORVANE_CONFIG", "mine.yaml"}};
  const auto help = help_text(server_command(), "corvane server", lookup(env));
  EXPECT_EQ(help.find("secret-key-value"), std::string::npos);
  EXPECT_NE(help.find("[env: CORVANE_API_KEY=]"), std::string::npos);
  EXPECT_NE(help.find("[env: CORVANE_CONFIG=mine.yaml]"), std::string::npos);
  EXPECT_NE(help.find("[env: CORVANE__METRICS_BIND=]"), std::string::npos);
}

TEST(Arguments, TakeTheReceivedModeAndOnlyTheChosenCommandsOptions) {
  auto server = parse(RunMode::Container, {"server", "--port", "5000", "--config", "a.yaml"});
  ASSERT_TRUE(server.has_value());
  const auto arguments = arguments_from(RunMode::Container, RunMode::Server, *server);
  EXPECT_EQ(arguments.run_mode, RunMode::Container);
  EXPECT_EQ(arguments.port, 5000);
  EXPECT_EQ(arguments.udp_port, 4119);
  EXPECT_EQ(arguments.config, std::filesystem::path("a.yaml"));
  EXPECT_EQ(arguments.interface, std::nullopt);
  EXPECT_EQ(arguments.run_tests, std::nullopt);
  EXPECT_EQ(arguments.api_key, std::nullopt);

  auto cli = parse(RunMode::Unset, {"cli", "--interface", "x", "--staging", "true"});
  ASSERT_TRUE(cli.has_value());
  const auto cli_arguments = arguments_from(RunMode::Unset, RunMode::Cli, *cli);
  EXPECT_EQ(cli_arguments.interface, "x");
  EXPECT_EQ(cli_arguments.staging, true);
  EXPECT_EQ(cli_arguments.run_tests, std::nullopt);
  EXPECT_EQ(cli_arguments.port, std::nullopt);
  EXPECT_EQ(cli_arguments.metrics_address, std::nullopt);
}

}  // namespace
