// The database branch of the action runner over a real SQLite file: request values in the query
// bound as parameters, the "db error" event, the `errors` entry and the duration histogram.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "databases/statement.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "support.hpp"
#include "support/log_lines.hpp"
#include "support/pg_service.hpp"

namespace corvane::runners {
namespace {

using corvane::testing::event_fields;
using corvane::testing::LogLines;
using testing::config_from;
using testing::Histograms;
using testing::run;

// Runs database actions against a real SQLite file and, in the last test, a run log against
// PostgreSQL, and checks rows, errors, events and metrics. The fixture gives each test its own
// directory, and config_with wraps a list of actions in a configuration whose database "main" is a
// file in it. The tests pass that configuration to run and compare the serialized results. The
// PostgreSQL test stands outside the fixture and reads its row back with a statement of its own.
class DatabaseKind : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so tests running in parallel
    // processes do not share a database file.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-kind-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The actions are comma-separated JSON objects without the enclosing brackets, which are added
  // here. The metrics argument becomes expose_metrics.
  std::shared_ptr<const config::IntegrationConfig> config_with(const std::string& actions,
                                                               bool metrics = true) {
    return config_from(R"({"name":"cfg","expose_metrics":)" +
                       std::string(metrics ? "true" : "false") +
                       R"(,"global":{"databases":{"main":{"driver":"sqlite","conn_string":")" +
                       (dir_ / "kind.db").string() + R"("}}},"interfaces":{"main":{"actions":[)" +
                       actions + "]}}}");
  }

  std::filesystem::path dir_;
};

TEST_F(DatabaseKind, RequestValuesAreBoundNotSpliced) {
  // The depends_on chain fixes the order: the table must exist before the insert, and the row
  // before the search and the count.
  auto config = config_with(R"j(
      {"name":"make","database":"main","query":"CREATE TABLE IF NOT EXISTS people (id INTEGER, name TEXT)"},
      {"name":"add","depends_on":["make"],"database":"main",
       "query":"INSERT INTO people VALUES (a|body::id|, a|body::name|) RETURNING id, name"},
      {"name":"find","depends_on":["add"],"database":"main",
       "query":"SELECT name FROM people WHERE name LIKE '%a|body::q|%' AND id = ?","params":[1]},
      {"name":"count","depends_on":["find"],"database":"main","query":"SELECT count(*) AS n FROM people"})j");
  auto services = default_run_services(RunMode::Cli);
  templates::InputData input;
  // Spliced into the INSERT, this name would close the string literal and drop the table; bound,
  // it is just a value.
  input.body = boost::json::parse(R"({"id":1,"name":"x'); DROP TABLE people; --","q":"DROP"})");
  auto result = run(config, "main", services, std::move(input));
  ASSERT_FALSE(result.http_code.has_value()) << json::to_text(result.data);
  const auto& data = result.data.at("data");
  EXPECT_EQ(json::to_text(data.at("add").at("data")),
            R"([{"id":1,"name":"x'); DROP TABLE people; --"}])");
  // A marker inside a quoted LIKE pattern works too: q "DROP" searches as %DROP% and finds the
  // name, while the explicit parameter 1 still reaches the question mark.
  EXPECT_EQ(json::to_text(data.at("find").at("data")),
            R"([{"name":"x'); DROP TABLE people; --"}])");
  // The count can only be read if the table survived, and 1 shows that a single row was inserted.
  EXPECT_EQ(json::to_text(data.at("count").at("data")), R"([{"n":1}])");
}

TEST_F(DatabaseKind, FailureAddsAnErrorLogsAndCounts) {
  auto services = default_run_services(RunMode::Cli);
  auto metrics = std::make_shared<Histograms>();
  // The recorder has to be in place before the run, since the services carry it to the actions.
  services->metrics = metrics;
  LogLines::get().clear();
  // Neither action depends on the other, so the failure of "bad" must not keep "good" from
  // returning its row.
  auto result = run(config_with(R"({"name":"bad","database":"main","query":"SELECT * FROM missing"},
                                   {"name":"good","database":"main","query":"SELECT 1 AS v"})"),
                    "main", services);
  const auto& data = result.data.at("data");
  EXPECT_EQ(json::to_text(data.at("good").at("data")), R"([{"v":1}])");
  EXPECT_EQ(json::to_text(data.at("bad").at("errors")),
            R"(["query failed: no such table: missing"])");
  auto events = event_fields("db error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("target"), "corvane_actions::run_actions");
  EXPECT_EQ(events[0].at("name"), "bad");
  EXPECT_EQ(events[0].at("config"), "cfg");
  EXPECT_EQ(events[0].at("error"), "query failed: no such table: missing");
  const auto lines = metrics->lines();
  // The status label follows the action's outcome, and each action adds a single line: one with
  // error for "bad", one with ok for "good".
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "corvane_db_action_duration_ms config=cfg interface=main action=bad status=error"),
      1);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "corvane_db_action_duration_ms config=cfg interface=main action=good status=ok"),
      1);

  // Without the configuration's metrics switch nothing is recorded; the rest is unchanged.
  auto quiet = std::make_shared<Histograms>();
  // A fresh recorder is needed because the first one already holds the lines of the run above.
  services->metrics = quiet;
  auto again =
      run(config_with(R"({"name":"bad","database":"main","query":"SELECT * FROM missing"})", false),
          "main", services);
  EXPECT_EQ(json::to_text(again.data.at("data").at("bad").at("errors")),
            R"(["query failed: no such table: missing"])");
  EXPECT_TRUE(quiet->lines().empty());
}

// An interface's `logs` entry writes the finished run into corvane_logs of the named database.
TEST(RunLog, InterfaceRunsAreWrittenToPostgres) {
  REQUIRE_PG_URL(url);
  // The action creates corvane_logs itself, which works because the log row is written after the
  // actions have run. Of the two log entries, "any" matches this run and "error" does not.
  auto config = config_from(R"({"name":"logged","cx_uuid":"0190a7e4-0000-7000-8000-0000000000aa",
      "global":{"databases":{"logs":{"driver":"postgres","conn_string":")" +
                            url + R"j("}}},
      "interfaces":{"main":{"response":{"logs":[{"database":"logs","on":"any"},
                                                 {"database":"logs","on":"error"}]},
        "actions":[{"name":"setup","database":"logs","multi":true,
                    "query":"CREATE TABLE IF NOT EXISTS corvane_logs (uuid uuid, type text, data jsonb, config_uuid uuid, config_name text, logged_on timestamptz)"}]}}})j");
  auto services = default_run_services(RunMode::Cli);
  auto result = run(config, "main", services);
  ASSERT_FALSE(result.http_code.has_value()) << json::to_text(result.data);
  // The lookup is an action built by hand and executed directly, outside an interface run. Its
  // database name "logs" is declared in the configuration passed with the call.
  config::Action count;
  count.database = "logs";
  // The table can outlive a test run, as it is created only if missing, so rows are selected by
  // this run's uuid. The same uuid is read from the data column to show that both places agree.
  count.query =
      "SELECT type, config_name, data->>'run_uuid' AS run FROM corvane_logs WHERE uuid = $1::uuid";
  count.params = std::vector<boost::json::value>{boost::json::value(to_string(result.run_uuid))};
  databases::StatementCall call;
  call.configuration = config;
  call.mode = RunMode::Cli;
  auto rows = core::block_on(testing::runtime(), databases::execute_db_action(call, count));
  // The result holds either rows or an error, so it has to be checked before it is dereferenced.
  ASSERT_TRUE(rows) << rows.error();
  // One row: the "error" entry does not match a run without an error status.
  EXPECT_EQ(json::to_text(*rows), R"([{"type":"response","config_name":"logged","run":")" +
                                      to_string(result.run_uuid) + R"("}])");
}

}  // namespace
}  // namespace corvane::runners
