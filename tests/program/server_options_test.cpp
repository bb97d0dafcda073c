// The server's options as the server command builds them from its arguments and environment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "http_server/server.hpp"
#include "http_server/test_server.hpp"
#include "loading/config_registry.hpp"
#include "program/arguments.hpp"
#include "program/server_run.hpp"
#include "runners/default_services.hpp"
#include "runners/fast_switches.hpp"
#include "runners/run_context.hpp"

namespace corvane::program {
namespace {

// Only a whole value of 1 or true, in any case, turns the switch on. Nothing is trimmed or read as
// a number, so " 1" and "01" leave it off just as an unset value does.
TEST(FastpathBorrow, ExactlyOneOrTrueInAnyCase) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"1", true},   {"true", true},  {"TRUE", true},   {"True", true},
      {std::nullopt, false}, {"", false}, {"0", false}, {"yes", false},
      {" 1", false}, {"true ", false}, {"01", false},
  };
  for (const auto& [value, on] : cases) {
    // The unset case has no text to print, so the failure message checks the optional before
    // dereferencing it.
    EXPECT_EQ(runners::fastpath_switch_on(value), on) << (value ? *value : "<unset>");
  }
}

TEST(ServerOptions, ArgumentsOverDefaultsAndPortRange) {
  auto services = std::make_shared<runners::RunServices>();
  auto defaults = server_options(Arguments{}, services);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(http_server::listen_address(*defaults), "0.0.0.0:4111");
  EXPECT_EQ(defaults->metrics_address, "127.0.0.1:9090");
  // A check on the built options alone, before any server is started from them.
  ASSERT_TRUE(defaults->readiness && defaults->configs && defaults->runner);
  // The connection limits are read from the environment when the options are built.
  ASSERT_TRUE(defaults->limits.has_value());
  ::setenv("CORVANE__HTTP_IDLE_TIMEOUT_MS", "1234", 1);
  // Must be built between setenv and unsetenv, because the limits are taken at this call. The
  // variable is cleared before the assertions, so a failing one cannot leave it set for later
  // tests.
  auto limited = server_options(Arguments{}, services);
  ::unsetenv("CORVANE__HTTP_IDLE_TIMEOUT_MS");
  ASSERT_TRUE(limited.has_value() && limited->limits.has_value());
  EXPECT_EQ(limited->limits->idle_timeout, std::chrono::milliseconds(1234));

  Arguments given;
  given.address = "127.0.0.1";
  given.port = 8080;
  // The odd case and spaces show that the text passes through unchanged; whatever reads the option
  // later has to interpret it.
  given.metrics_address = " OFF ";
  auto options = server_options(given, services);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(http_server::listen_address(*options), "127.0.0.1:8080");
  EXPECT_EQ(options->metrics_address, " OFF ");

  // The nearest values outside each end of the range: -1 is one below 0 and 65536 is one above
  // 65535.
  for (std::int32_t port : {-1, 65536}) {
    given.port = port;
    auto refused = server_options(given, services);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "invalid port " + std::to_string(port) + ": a port is a number from 0 to 65535");
  }
}

// A configuration put in the registry while the server runs is served, and its routes go with it.
TEST(ServerOptions, TheServerServesTheRegistrysChanges) {
  loading::ConfigStore store;
  store.config = http_server::testing::config_from_yaml(
      "name: delivered\ninterfaces:\n  ext:\n    route: /delivered\n    actions:\n"
      "      - {name: D, hide_metrics: true, json_output: 5}\n");
  ASSERT_TRUE(store.config);
  store.from = loading::ConfigOrigin::Hosted;
  // Serves only as the registry key here; the test writes no file at this path.
  const std::filesystem::path key = "/server-options-test/delivered.yaml";

  Arguments arguments;
  arguments.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the requests below ask the server for the real
  // one.
  arguments.port = 0;
  arguments.metrics_address = "off";
  auto options = server_options(arguments, runners::default_run_services(RunMode::Server));
  ASSERT_TRUE(options.has_value());
  boost::asio::io_context io;
  auto server = http_server::HttpServer::start(io, std::move(*options));
  ASSERT_TRUE(server.has_value());
  // The io context runs on its own thread because this one is busy sending requests and waiting
  // for their replies.
  std::thread serving([&io] { io.run(); });

  // The 404 before the replace shows that the later 200 comes from the registry change and not
  // from the starting options.
  EXPECT_EQ(http_server::testing::send((*server)->port(), "GET", "/delivered").status, 404u);
  loading::config_registry().replace(key, std::make_shared<const loading::ConfigStore>(store));
  auto reply = http_server::testing::send((*server)->port(), "GET", "/delivered");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"data":{"D":{"data":5}}})");

  // Removal must take the route away again, and it also clears the entry from the registry for
  // later tests in this process.
  loading::config_registry().remove(key);
  EXPECT_EQ(http_server::testing::send((*server)->port(), "GET", "/delivered").status, 404u);
  (*server)->stop();
  // The context is stopped before the join, since join returns only once run() has.
  io.stop();
  serving.join();
}

}  // namespace
}  // namespace corvane::program
