// A database write that outlives its action's time-out, through the running server against
// PostgreSQL, MariaDB and a SQLite file: the statement is cancelled in the database, the answer
// says so, nothing of it is found committed once it would have ended on its own, and the caller's
// retry writes once. On both roads: the compiled one a one-query interface takes by default, and
// the action runner.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "log_events.hpp"
#include "process_support.hpp"
#include "support/pg_service.hpp"

namespace corvane::testing {
namespace {

struct Case {
  std::string why;
  std::string entry;       // the `main` entry's settings
  std::string write;       // the INSERT of `a|body::id|` that takes `a|body::slow|`
  std::string slow, fast;  // the values of `slow` for the first try and for the retry
  std::string fastpath;    // CX_FASTPATH
};

std::string config_for(const Case& c, const std::string& table) {
  std::string write = c.write;
  for (auto at = write.find("TABLE"); at != std::string::npos; at = write.find("TABLE"))
    write.replace(at, 5, table);
  return "name: given_up\nglobal:\n  databases:\n    main: " + c.entry + R"(
interfaces:
  setup:
    method: POST
    route: /setup
    actions:
      - name: make
        database: main
        query: CREATE TABLE IF NOT EXISTS )" + table + R"( (id INTEGER PRIMARY KEY)
      - name: clear
        depends_on: [make]
        database: main
        query: DELETE FROM )" + table + R"(
  write:
    method: POST
    route: /write
    actions:
      - name: reserve
        hide_metrics: true
        database: main
        timeout: 1s
        query: ")" + write + R"("
  rows:
    method: GET
    route: /rows
    actions:
      - name: rows
        hide_metrics: true
        database: main
        query: SELECT id FROM )" + table + R"( ORDER BY id
)";
}

struct Outcome {
  HttpAnswer first, retry;
  std::string rows_after_first, rows_after_retry;
  std::chrono::milliseconds answered_after{0};
  std::string err;
};

Outcome run_case(const Case& c, const std::string& table) {
  TempDir dir;
  std::string config = config_for(c, table);
  for (auto at = config.find("DIR"); at != std::string::npos; at = config.find("DIR"))
    config.replace(at, 3, dir.path().string());
  dir.write("given_up.yaml", config);
  PortHolder port;
  port.release();
  std::vector<std::pair<std::string, std::string>> env = {{"CX_FASTPATH", c.fastpath}};
  use_free_mqtt_ports(env);
  Process server({"server", "--config", (dir.path() / "given_up.yaml").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port.port()), "--metrics-address", "off"},
                 dir.path(), env);
  Outcome out;
  EXPECT_TRUE(wait_until_live(server, port.port())) << c.why << "\n" << server.err();
  EXPECT_EQ(http_request(port.port(), "POST", "/setup", "{}").status, 200) << c.why;
  const auto started = std::chrono::steady_clock::now();
  out.first = http_request(port.port(), "POST", "/write", R"({"id":7,"slow":)" + c.slow + "}");
  out.answered_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Past the time the statement takes on its own (2 s), where it would have committed.
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  out.rows_after_first = http_request(port.port(), "GET", "/rows").body;
  out.retry = http_request(port.port(), "POST", "/write", R"({"id":7,"slow":)" + c.fast + "}");
  out.rows_after_retry = http_request(port.port(), "GET", "/rows").body;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << c.why;
  out.err = server.err();
  return out;
}

TEST(GivenUpStatements, AWriteGivenUpIsCancelledInTheDatabaseAndARetryWritesOnce) {
  REQUIRE_PG_URL(pg_url);
  REQUIRE_MYSQL_URL(my_url);
  const std::vector<Case> drivers = {
      {"PostgreSQL", "{driver: postgres, conn_string: \"" + pg_url + "\"}",
       "INSERT INTO TABLE (id) SELECT a|body::id| FROM pg_sleep(a|body::slow|)", "2", "0", ""},
      {"MariaDB", "{driver: mysql, conn_string: \"" + my_url + "\"}",
       "INSERT INTO TABLE (id) VALUES (a|body::id| + 0 * SLEEP(a|body::slow|))", "2", "0", ""},
      // A count far past what a second allows.
      {"SQLite", "{driver: sqlite, conn_string: DIR/given_up.db}",
       "INSERT INTO TABLE (id) SELECT a|body::id| WHERE (WITH RECURSIVE c(x) AS (SELECT 1 UNION "
       "ALL SELECT x + 1 FROM c WHERE x < a|body::slow|) SELECT count(*) FROM c) > 0",
       "2000000000", "1", ""},
  };
  std::vector<Case> cases;
  for (const auto& road : {std::string(), std::string("0")}) {
    for (Case c : drivers) {
      c.why += road.empty() ? " (compiled road)" : " (action runner)";
      c.fastpath = road;
      cases.push_back(std::move(c));
    }
  }
  // The cases run side by side: each is mostly a wait.
  std::vector<std::future<Outcome>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::async(std::launch::async, run_case, cases[i],
                              "given_up_rows_" + std::to_string(i)));
  }
  const std::string cancelled =
      "action timeout after 1s  deadline has elapsed; the statement was cancelled in the database "
      "and nothing of it was committed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome o = runs[i].get();
    std::cout << c.why << ": answered after " << o.answered_after.count() << " ms\n";
    EXPECT_EQ(o.first.status, 500) << c.why << "\n" << o.first.body;
    EXPECT_EQ(o.first.body,
              R"({"data":{"reserve":{"error":")" + cancelled + R"(","data":null}}})")
        << c.why;
    EXPECT_EQ(o.rows_after_first, R"({"data":{"rows":{"data":[]}}})") << c.why;
    EXPECT_EQ(o.retry.status, 200) << c.why << "\n" << o.retry.body;
    EXPECT_EQ(o.rows_after_retry, R"({"data":{"rows":{"data":[{"id":7}]}}})") << c.why;
    const auto failures = events_named(o.err, "query failed");
    ASSERT_EQ(failures.size(), 1u) << c.why << "\n" << o.err;
    EXPECT_EQ(failures[0].at("fields").at("error"),
              "the statement was cancelled in the database and nothing of it was committed")
        << c.why;
  }
}

}  // namespace
}  // namespace corvane::testing
