#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/action.hpp"
#include "core/json_write.hpp"
#include "databases/run_log.hpp"
#include "postgres/pg_pool.hpp"
#include "databases/statement.hpp"
#include "deferred/pg_database.hpp"
#include "support.hpp"

namespace corvane::databases {
namespace {

using testing::event_fields;
using testing::LogLines;
using testing::action_of;
using testing::run;
namespace json = boost::json;

// Stands in for the run: each marker resolves from a table of values, a literal's text has its
// markers replaced by their text.
MarkerResolver table_resolver(std::map<std::string, json::value> values) {
  return [values = std::move(values)](std::vector<MarkerValue> markers)
             -> boost::asio::awaitable<std::expected<std::vector<json::value>, std::string>> {
    std::vector<json::value> out;
    for (const auto& m : markers) {
      if (!m.as_text) {
        auto it = values.find(m.text);
        if (it == values.end()) co_return std::unexpected("unable to get value for: " + m.text);
        out.push_back(it->second);
        continue;
      }
      std::string text = m.text;
      for (const auto& [marker, value] : values) {
        const std::string replacement =
            value.is_string() ? std::string(value.as_string()) : ::corvane::json::to_text(value);
        for (auto at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + replacement.size())) {
          text.replace(at, marker.size(), replacement);
        }
      }
      out.emplace_back(text);
    }
    co_return out;
  };
}

class Statements : public ::testing::Test {
 protected:
  // Runs an action as `execute_db_action` and as `execute_db_query`; "a | b", or an error.
  static std::string both(const StatementCall& call, std::string_view action_json) {
    const auto action = action_of(action_json);
    auto value = run(execute_db_action(call, action));
    auto text = run(execute_db_query(call, action));
    std::string a = value ? ::corvane::json::to_text(*value) : "error: " + value.error();
    std::string b = text ? (*text ? **text : "no text") : "error: " + text.error();
    return a + " | " + b;
  }

  // A statement that changes something runs once, as an action.
  static std::string once(const StatementCall& call, std::string_view action_json) {
    auto value = run(execute_db_action(call, action_of(action_json)));
    return value ? ::corvane::json::to_text(*value) : "error: " + value.error();
  }

  static StatementCall call_for(std::string databases,
                                std::map<std::string, json::value> values = {}) {
    StatementCall call;
    call.configuration = testing::config_from(
        R"({"name":"cfg","interfaces":{},"global":{"databases":{)" + databases + "}}}");
    call.mode = RunMode::Server;
    call.markers = table_resolver(std::move(values));
    return call;
  }
};

// The same request values reach every driver as bound values: the hostile texts stay texts.
const std::map<std::string, json::value> hostile = {
    {"a|body::name|", json::value("'; DROP TABLE people; --")},
    {"a|body::id|", json::value("1 OR 1=1")},
    {"a|body::q|", json::value("o' OR '1'='1")},
    {"a|body::n|", json::value("2")},
};

TEST_F(Statements, SqliteRunsBothFormsAndBindsMarkers) {
  testing::TempDir dir;
  auto call = call_for(R"("main":{"driver":"sqlite","conn_string":")" + dir.file("s.db") + R"("})",
                       hostile);
  EXPECT_EQ(
      once(call, R"j({"database":"main","query":"CREATE TABLE people (id INTEGER, name TEXT)"})j"),
      "[]");
  EXPECT_EQ(
      once(call,
           R"j({"database":"main","query":"INSERT INTO people VALUES (1, 'ann'), (2, 'bob')"})j"),
      "[]");
  EXPECT_EQ(
      both(call,
           R"j({"database":"main","query":"SELECT name FROM people WHERE id = a|body::id|"})j"),
      "[] | []");
  EXPECT_EQ(
      both(
          call,
          R"j({"database":"main","query":"SELECT name FROM people WHERE name LIKE '%a|body::q|%'"})j"),
      "[] | []");
  EXPECT_EQ(
      once(call, R"j({"database":"main","query":"INSERT INTO people VALUES (3, a|body::name|)"})j"),
      "[]");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT count(*) AS n FROM people"})j"),
            R"([{"n":3}] | [{"n":3}])");
  // A request text where a number stands compares by the column's affinity; params and markers
  // keep their places in any order.
  EXPECT_EQ(
      both(
          call,
          R"j({"database":"main","query":"SELECT name, ? AS p FROM people WHERE id = a|body::n| AND ? = 1","params":["x",1]})j"),
      R"([{"name":"bob","p":"x"}] | [{"name":"bob","p":"x"}])");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT 1 AS id, 2 AS id"})j"),
            R"([{"id":2}] | [{"id":2}])");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT a|body::missing|"})j"),
            "error: unable to get value for: a|body::missing| | error: unable to get value for: "
            "a|body::missing|");
  // multi has no effect outside PostgreSQL.
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT 7 AS v","multi":true})j"),
            R"([{"v":7}] | [{"v":7}])");
}

// SQLite would run the first statement alone and report success: a text of several is refused,
// logged as a failed query, before any runs.
TEST_F(Statements, SqliteRefusesSeveralStatements) {
  testing::TempDir dir;
  auto call = call_for(R"("main":{"driver":"sqlite","conn_string":")" + dir.file("m.db") + R"("})",
                       hostile);
  LogLines::get().clear();
  const std::string refused =
      "error: query failed: the query holds 2 statements and sqlite runs one statement per query: "
      "none of them was run";
  EXPECT_EQ(both(call, R"j({"database":"main","query":"CREATE TABLE t (v text); INSERT INTO t VALUES (a|body::name|);"})j"),
            refused + " | " + refused);
  EXPECT_EQ(once(call, R"j({"database":"main","query":"CREATE TABLE t (v text); INSERT INTO t VALUES ('x')","multi":true})j"),
            refused);
  auto failed = event_fields("query failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].at("error"), refused.substr(7).c_str());
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT count(*) AS n FROM sqlite_master;\n"})j"),
            R"([{"n":0}] | [{"n":0}])");
}

TEST_F(Statements, MissingQueryAndLoggedFailures) {
  testing::TempDir dir;
  auto call = call_for(R"("main":{"driver":"sqlite","conn_string":")" + dir.file("f.db") + R"("})");
  LogLines::get().clear();
  EXPECT_EQ(both(call, R"j({"database":"main"})j"), "error: Missing query | error: Missing query");
  EXPECT_EQ(both(call, R"j({"database":"nope","query":"SELECT 1"})j"),
            "error: unable to find database connection: nope | error: unable to find database "
            "connection: nope");
  EXPECT_TRUE(event_fields("query failed").empty());
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT * FROM none"})j"),
            "error: query failed: no such table: none | error: query failed: no such table: none");
  auto failed = event_fields("query failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("error"), "query failed: no such table: none");
  EXPECT_EQ(failed[0].at("target"), "corvane_databases");
  EXPECT_EQ(failed[0].at("level"), "ERROR");
}

TEST_F(Statements, PostgresRunsBothFormsAndBindsMarkers) {
  REQUIRE_PG_URL(url);
  auto call = call_for(R"("main":{"driver":"postgres","conn_string":")" + url + R"("})", hostile);
  ASSERT_EQ(
      once(
          call,
          R"j({"database":"main","query":"DROP TABLE IF EXISTS people; CREATE TABLE people (id int, name text); INSERT INTO people VALUES (1, 'ann'), (2, 'bob')","multi":true})j"),
      "[]");
  EXPECT_EQ(
      both(
          call,
          R"j({"database":"main","query":"SELECT name FROM people WHERE id::text = a|body::id|"})j"),
      "[] | []");
  EXPECT_EQ(
      both(
          call,
          R"j({"database":"main","query":"SELECT name FROM people WHERE name LIKE '%a|body::q|%'"})j"),
      "[] | []");
  EXPECT_EQ(
      once(
          call,
          R"j({"database":"main","query":"INSERT INTO people VALUES (3, a|body::name|) RETURNING name"})j"),
      R"([{"name":"'; DROP TABLE people; --"}])");
  // A request text where the statement takes an int reaches the server as text of that type.
  EXPECT_EQ(
      both(
          call,
          R"j({"database":"main","query":"SELECT name, $1::text AS p FROM people WHERE id = a|body::n|","params":["x"]})j"),
      R"([{"name":"bob","p":"x"}] | [{"name":"bob","p":"x"}])");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT count(*)::int AS n FROM people"})j"),
            R"([{"n":3}] | [{"n":3}])");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT 1 AS id, 'x' AS other, 2 AS id"})j"),
            R"([{"id":2,"other":"x"}] | [{"id":2,"other":"x"}])");
  // multi: the batch path gives no rows, even for a SELECT.
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT 1; SELECT 2","multi":true})j"),
            "[] | []");
}

// Several statements run only as PostgreSQL's batch, all or none (the batch is one transaction);
// on the prepared road the server refuses them before any runs, also when a parameter or a
// marker sends a `multi` text there, and its refusal comes whole, with why after it.
TEST_F(Statements, PostgresRunsSeveralStatementsOnlyAsABatch) {
  REQUIRE_PG_URL(url);
  auto call = call_for(R"("main":{"driver":"postgres","conn_string":")" + url + R"("})", hostile);
  ASSERT_EQ(
      once(
          call,
          R"j({"database":"main","query":"DROP TABLE IF EXISTS several; CREATE TABLE several (v text);","multi":true})j"),
      "[]");
  const std::string refused =
      "error: prepare failed: 42601: cannot insert multiple commands into a prepared statement; "
      "the query holds 2 statements and postgres runs one statement per query: none of them was "
      "run (multi: true runs them as one batch when the query has no params and no run-time "
      "markers)";
  EXPECT_EQ(both(call, R"j({"database":"main","query":"INSERT INTO several VALUES ('a'); INSERT INTO several VALUES ('b')"})j"),
            refused + " | " + refused);
  EXPECT_EQ(once(call, R"j({"database":"main","query":"INSERT INTO several VALUES ($1); INSERT INTO several VALUES ('b')","multi":true,"params":["a"]})j"),
            refused);
  EXPECT_EQ(once(call, R"j({"database":"main","query":"INSERT INTO several VALUES (a|body::name|); INSERT INTO several VALUES ('b')","multi":true})j"),
            refused);
  EXPECT_EQ(once(call, R"j({"database":"main","query":"SELECT count(*)::int AS n FROM several"})j"),
            R"([{"n":0}])");
  // A batch whose second statement fails leaves nothing of the first.
  const std::string failed = once(
      call,
      R"j({"database":"main","query":"INSERT INTO several VALUES ('a'); INSERT INTO nowhere VALUES (1)","multi":true})j");
  EXPECT_TRUE(failed.starts_with("error: batch failed: 42P01")) << failed;
  EXPECT_EQ(once(call, R"j({"database":"main","query":"INSERT INTO several VALUES ('a'); INSERT INTO several VALUES ('b');","multi":true})j"),
            "[]");
  // A value that holds a semicolon is bound: it adds no statement.
  EXPECT_EQ(once(call, R"j({"database":"main","query":"INSERT INTO several VALUES (a|body::name|) RETURNING v;"})j"),
            R"([{"v":"'; DROP TABLE people; --"}])");
  EXPECT_EQ(once(call, R"j({"database":"main","query":"SELECT count(*)::int AS n FROM several"})j"),
            R"([{"n":3}])");
}

// The server refuses a prepared text of several statements: its words whole, then why.
TEST_F(Statements, MysqlRefusesSeveralStatements) {
  REQUIRE_MYSQL_URL(url);
  auto call = call_for(R"("main":{"driver":"mysql","conn_string":")" + url + R"("})", hostile);
  ASSERT_EQ(once(call, R"j({"database":"main","query":"DROP TABLE IF EXISTS several"})j"), "[]");
  ASSERT_EQ(once(call, R"j({"database":"main","query":"CREATE TABLE several (v text)"})j"), "[]");
  const std::string refused =
      "error: query failed: You have an error in your SQL syntax; check the manual that "
      "corresponds to your MariaDB server version for the right syntax to use near 'INSERT INTO "
      "several VALUES (?)' at line 1; the query holds 2 statements and mysql runs one statement "
      "per query: none of them was run";
  EXPECT_EQ(both(call, R"j({"database":"main","query":"INSERT INTO several VALUES ('a\\'; b'); INSERT INTO several VALUES (a|body::name|)"})j"),
            refused + " | " + refused);
  // A backslash escape and a comment hold the semicolons of one statement.
  EXPECT_EQ(once(call, R"j({"database":"main","query":"INSERT INTO several VALUES ('a\\'; b') # ; more\n;"})j"),
            "[]");
  EXPECT_EQ(both(call, R"j({"database":"main","query":"SELECT v FROM several"})j"),
            R"([{"v":"a'; b"}] | [{"v":"a'; b"}])");
}

// A statement given up on is ended in the server: once the call says so, the server runs
// nothing of it, and its session serves no other statement (the next one, with the entry's one
// connection, runs in a new session). Of a batch a part may have committed before the cancel.
TEST_F(Statements, AStatementGivenUpIsEndedInTheServerAndItsSessionClosed) {
  REQUIRE_PG_URL(pg_url);
  REQUIRE_MYSQL_URL(my_url);
  struct Case {
    std::string why;
    std::string entry;
    std::string session;  // the query that names the session
    std::string slow;     // the action given up on
    std::string running;  // the query that counts the sessions still running it
    core::GivenUp ended;
  };
  const std::string pg = R"("main":{"driver":"postgres","max_open_conns":1,"conn_string":")" +
                         pg_url + R"("})";
  const std::string pg_running =
      R"j({"database":"main","query":"SELECT count(*)::int AS n FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(5.5)%' AND state = 'active'"})j";
  const std::vector<Case> cases = {
      {"postgres", pg, R"j({"database":"main","query":"SELECT pg_backend_pid() AS id"})j",
       R"j({"database":"main","query":"SELECT pg_sleep(5.5)"})j", pg_running,
       core::GivenUp::Cancelled},
      {"postgres batch", pg, R"j({"database":"main","query":"SELECT pg_backend_pid() AS id"})j",
       R"j({"database":"main","query":"SELECT pg_sleep(5.5); SELECT 1","multi":true})j",
       pg_running, core::GivenUp::Unknown},
      {"mysql",
       R"("main":{"driver":"mysql","max_open_conns":1,"conn_string":")" + my_url + R"("})",
       R"j({"database":"main","query":"SELECT CONNECTION_ID() AS id"})j",
       R"j({"database":"main","query":"SELECT SLEEP(5.5)"})j",
       R"j({"database":"main","query":"SELECT count(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(5.5)'"})j",
       core::GivenUp::Cancelled},
  };
  for (const auto& c : cases) {
    auto call = call_for(c.entry);
    const std::string before = once(call, c.session);
    EXPECT_EQ(testing::given_up_after(execute_db_action(call, action_of(c.slow)),
                                      std::chrono::milliseconds(300)),
              c.ended)
        << c.why;
    EXPECT_EQ(once(call, c.running), R"([{"n":0}])") << c.why;
    EXPECT_NE(once(call, c.session), before) << c.why;
  }
}

TEST(RunLog, RowsGoToPostgresAndOtherDatabasesAreRefused) {
  REQUIRE_PG_URL(server_url);
  // A database of its own: other tests write run-log rows of their own into corvane_logs at the
  // same time.
  const std::string url = deferred::testing::private_database_url(testing::runtime(), server_url, "runlog");
  ASSERT_FALSE(url.empty());
  testing::TempDir dir;
  auto config = testing::config_from(
      R"({"name":"cfg","cx_uuid":"0190a7e4-0000-7000-8000-000000000001","interfaces":{},"global":{"databases":{)"
      R"("logs":{"driver":"postgres","conn_string":")" +
      url +
      R"("},)"
      R"("lite":{"driver":"sqlite","conn_string":")" +
      dir.file("l.db") + R"("}}}})");
  auto setup = run(postgres::pg_pool_from_url(url));
  ASSERT_TRUE(setup) << setup.error();
  ASSERT_TRUE(run(postgres::pg_simple_query(
      *setup,
      "CREATE TABLE corvane_logs (uuid uuid, type text, "
      "data jsonb, config_uuid uuid, config_name text, logged_on timestamptz)")));
  const std::string statement =
      "INSERT INTO corvane_logs (uuid, type, data, config_uuid, config_name, logged_on) VALUES "
      "($1::uuid, $2, $3::jsonb, $4::uuid, $5, $6::timestamptz)";
  std::vector<json::value> params = {json::value("0190a7e4-1111-7000-8000-000000000002"),
                                     json::value("response"),
                                     json::object{{"http_code", 200}},
                                     json::value("0190a7e4-0000-7000-8000-000000000001"),
                                     json::value("cfg"),
                                     json::value("2026-01-05T09:30:00Z")};
  auto written = run(run_log_statement("logs", statement, params, *config, "", RunMode::Server));
  EXPECT_TRUE(written) << written.error();
  auto rows =
      run(postgres::pg_query_json(*setup, "SELECT type, data, config_name FROM corvane_logs", {}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(::corvane::json::to_text(*rows),
            R"([{"type":"response","data":{"http_code":200},"config_name":"cfg"}])");

  // Nothing goes to standard output, which carries a one-shot run's answer.
  ::testing::internal::CaptureStdout();
  auto refused = run(run_log_statement("lite", statement, params, *config, "", RunMode::Server));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(refused.error(), "failed to run DB connection");
  EXPECT_EQ(run(run_log_statement("none", statement, params, *config, "", RunMode::Server)).error(),
            "failed to run DB connection");
  params[0] = json::value("not a uuid");
  auto bad = run(run_log_statement("logs", statement, params, *config, "", RunMode::Server));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("query failed: ")) << bad.error();
}

}  // namespace
}  // namespace corvane::databases
