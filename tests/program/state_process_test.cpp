// State of a self-hosted node as its runs meet it through PostgreSQL: a schedule, a one-shot
// `corvane cli` run and a route of `corvane server` write and read the same records, whatever
// organization each trigger carries.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A configuration of its own per run, so that runs of the suite never share records.
std::string shared_state_config(const std::string& name) {
  return "name: " + name + R"(
interfaces:
  tick:
    schedule: {cron: "* * * * *", enabled: true}
    actions:
      - name: Tick
        hide_metrics: true
        state: {set: {key: ticked, value: schedule}}
  from_cli:
    actions:
      - name: Cli
        hide_metrics: true
        state: {set: {key: written, value: cli}}
  read:
    method: GET
    route: /read
    actions:
      - name: Written
        hide_metrics: true
        state: {get: {key: written}}
      - name: Ticked
        hide_metrics: true
        state: {get: {key: ticked}}
      - name: Template
        hide_metrics: true
        json_output: {written: "a|state::written -> default('none')|"}
)";
}

TEST(SharedState, ScheduleCliAndRouteOfANodeShareTheirRecords) {
  REQUIRE_SERVICE_ENV(pg_url, "CORVANE_TEST_PG_URL", "postgres.sh");
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  const std::string name =
      "shared_state_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  dir.write("configs/state.yaml", shared_state_config(name));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE__STATE_DATABASE_URL", pg_url}};

  Process cli({"cli", "--config-dir", configs.string(), "--interface", "from_cli", "--udp-port",
               "0"},
              dir.path(), env);
  ASSERT_EQ(cli.wait(), 0) << cli.err();

  const int port = free_server_port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--udp-port", "0", "--metrics-address", "off"},
                 dir.path(), env);
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  auto read = http_request(port, "GET", "/read");
  EXPECT_NE(read.body.find(R"("Written":{"data":{"value":"cli","version":1,"found":true}})"),
            std::string::npos)
      << read.body;
  EXPECT_NE(read.body.find(R"("Template":{"data":{"written":"cli"}})"), std::string::npos)
      << read.body;

  // The schedule runs at second 0 of the next minute.
  std::string ticked;
  for (int i = 0; i < 150; ++i) {
    ticked = http_request(port, "GET", "/read").body;
    if (ticked.find(R"("value":"schedule")") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(ticked.find(R"("Ticked":{"data":{"value":"schedule","version":1,"found":true}})"),
            std::string::npos)
      << ticked << server.err();
  EXPECT_EQ(server.err().find("in-memory backend"), std::string::npos) << server.err();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::testing
