// A one-query interface through the real server and a real PostgreSQL: it answers by default on
// the compiled road, exactly as the action runner answers with the road switched off, and the
// query's run-time marker is a bound value whatever the request sends.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "process_support.hpp"
#include "support/pg_service.hpp"

namespace corvane::testing {
namespace {

std::string people_config(const std::string& url) {
  return R"(name: people
global:
  databases:
    main:
      driver: postgres
      conn_string: ")" + url + R"("
      max_open_conns: 4
interfaces:
  setup:
    method: POST
    route: /setup
    actions:
      - name: drop
        database: main
        query: DROP TABLE IF EXISTS one_query_people
      - name: make
        depends_on: [drop]
        database: main
        query: CREATE TABLE one_query_people (id INTEGER, name TEXT)
      - name: fill
        depends_on: [make]
        database: main
        query: INSERT INTO one_query_people VALUES (1, 'Ada'), (2, 'Zoë')
  person:
    method: GET
    route: /person
    actions:
      - name: person
        hide_metrics: true
        database: main
        query: SELECT id, name FROM one_query_people WHERE name = a|params::name| ORDER BY id
)";
}

// The answers of the person route for each name, in order.
std::vector<std::string> answers(const std::string& url, const std::string& fastpath,
                                 const std::vector<std::string>& names) {
  TempDir dir;
  dir.write("people.yaml", people_config(url));
  PortHolder port;
  port.release();
  Process server({"server", "--config", (dir.path() / "people.yaml").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port.port()), "--metrics-address", "off"},
                 dir.path(), {{"CX_FASTPATH", fastpath}});
  EXPECT_TRUE(wait_until_live(server, port.port())) << server.err();
  EXPECT_EQ(http_request(port.port(), "POST", "/setup", "{}").status, 200);
  std::vector<std::string> out;
  for (const auto& name : names) {
    out.push_back(http_request(port.port(), "GET", "/person?name=" + name, "").body);
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  return out;
}

TEST(OneQueryServer, AnswersLikeTheActionRunnerWithTheMarkerBound) {
  REQUIRE_PG_URL(url);
  // Zoë, a name that reads as SQL, a statement appended, and no name at all.
  const std::vector<std::string> names = {"Zo%C3%AB", "x%27%20OR%20%271%27%3D%271",
                                          "Ada%27%3B%20DROP%20TABLE%20one_query_people%3B%20--",
                                          "Ada"};
  const auto by_default = answers(url, "", names);
  const auto runner = answers(url, "0", names);
  EXPECT_EQ(by_default, runner);
  ASSERT_EQ(by_default.size(), 4u);
  EXPECT_EQ(by_default[0], R"({"data":{"person":{"data":[{"id":2,"name":"Zoë"}]}}})");
  EXPECT_EQ(by_default[1], R"({"data":{"person":{"data":[]}}})");
  EXPECT_EQ(by_default[2], R"({"data":{"person":{"data":[]}}})");
  EXPECT_EQ(by_default[3], R"({"data":{"person":{"data":[{"id":1,"name":"Ada"}]}}})");
}

}  // namespace
}  // namespace corvane::testing
