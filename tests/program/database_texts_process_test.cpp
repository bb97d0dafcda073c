// `corvane cli` against SQLite, PostgreSQL and MariaDB: a query text of several statements runs
// whole or not at all, a marker that resolves to nothing in a setting that says where to connect
// fails the action by name, with nothing opened under the marker's text, and an entry's marker
// with a `default` step opens the fallback or the variable's value.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "databases/mongo_peer.hpp"
#include "deferred/pg_database.hpp"
#include "process_support.hpp"
#include "support/pg_service.hpp"

namespace corvane::testing {
namespace {

// One run of an interface: its exit status, the answer it printed and its log.
struct CliRun {
  int status;
  std::string out;
  std::string log;
};

CliRun cli(const TempDir& dir, const std::filesystem::path& config, const std::string& interface) {
  Process run({"cli", "--config", config.string(), "--interface", interface, "--udp-port", "0"},
              dir.path());
  const int status = run.wait();
  return {status, run.out(), run.err()};
}

// The interfaces of one database entry `main`: the table made anew, two statements in one text,
// the same as a batch where the driver has one, and the rows' count.
std::string statements_config(const std::string& database, const std::string& table) {
  return "name: several\nglobal:\n  databases:\n    main: " + database + R"(
interfaces:
  setup:
    actions:
      - name: Drop
        hide_metrics: true
        database: main
        query: DROP TABLE IF EXISTS )" + table + R"(
      - name: Make
        run_when_succeeded: [Drop]
        hide_metrics: true
        database: main
        query: CREATE TABLE )" + table + R"( (v TEXT)
  two:
    actions:
      - name: Two
        hide_metrics: true
        database: main
        query: "INSERT INTO )" + table + " VALUES ('a'); INSERT INTO " + table + R"( VALUES ('b');"
  batch:
    actions:
      - name: Batch
        hide_metrics: true
        database: main
        multi: true
        query: "INSERT INTO )" + table + " VALUES ('a'); INSERT INTO " + table + R"( VALUES ('b');"
  count:
    actions:
      - name: Count
        hide_metrics: true
        database: main
        query: SELECT count(*) AS n FROM )" + table + R"(
)";
}

std::string refusal(const std::string& driver) {
  return "the query holds 2 statements and " + driver + " runs one statement per query: none of "
         "them was run";
}

// The count of rows the `count` interface answers, or -1.
long long counted(const TempDir& dir, const std::filesystem::path& config) {
  const auto run = cli(dir, config, "count");
  if (run.status != 0) return -1;
  const auto answer = boost::json::parse(run.out.substr(0, run.out.find('\n')));
  return boost::json::value_to<long long>(answer.at("data").at("Count").at("data").at(0).at("n"));
}

// Two statements in one text: refused before either runs, by the engine where the driver would
// run the first alone (SQLite), else by the server, whose words come first; on PostgreSQL `multi`
// runs both as one batch. `refused` gives the answer's failure for the table's name.
void several_statements(const std::string& database, const std::string& driver, bool batch,
                        const std::function<std::string(const std::string&)>& refused) {
  TempDir dir;
  std::mt19937 random(std::random_device{}());
  const std::string table = "several_" + std::to_string(random() % 1000000);
  const auto config = dir.write("several.yaml", statements_config(database, table));
  const auto setup = cli(dir, config, "setup");
  ASSERT_EQ(setup.status, 0) << setup.out << setup.log;
  const auto two = cli(dir, config, "two");
  EXPECT_EQ(two.status, 1) << two.out;
  EXPECT_NE(two.out.find(refused(table) + refusal(driver)), std::string::npos) << two.out;
  EXPECT_EQ(counted(dir, config), 0);
  const auto as_batch = cli(dir, config, "batch");
  if (batch) {
    EXPECT_EQ(as_batch.status, 0) << as_batch.out;
    EXPECT_EQ(counted(dir, config), 2);
  } else {
    // `multi` asks for nothing outside PostgreSQL.
    EXPECT_NE(as_batch.out.find(refused(table) + refusal(driver)), std::string::npos)
        << as_batch.out;
    EXPECT_EQ(counted(dir, config), 0);
  }
}

TEST(CliStatements, SqliteRunsNoneOfSeveralStatements) {
  TempDir files;
  several_statements("{driver: sqlite, conn_string: \"" + (files.path() / "s.db").string() + "\"}",
                     "sqlite", false, [](const std::string&) { return "query failed: "; });
}

TEST(CliStatements, PostgresRunsSeveralStatementsOnlyAsABatch) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  const std::string database = deferred::testing::private_database_url(*runtime, url, "several");
  ASSERT_FALSE(database.empty());
  several_statements("{driver: postgres, conn_string: \"" + database + "\"}", "postgres", true,
                     [](const std::string&) {
                       return "prepare failed: 42601: cannot insert multiple commands into a "
                              "prepared statement; ";
                     });
}

TEST(CliStatements, MariadbRunsNoneOfSeveralStatements) {
  REQUIRE_MYSQL_URL(url);
  several_statements("{driver: mysql, conn_string: \"" + url + "\"}", "mysql", false,
                     [](const std::string& table) {
                       return "query failed: You have an error in your SQL syntax; check the "
                              "manual that corresponds to your MariaDB server version for the "
                              "right syntax to use near 'INSERT INTO " + table +
                              " VALUES ('b')' at line 1; ";
                     });
}

// A MariaDB routine whose body holds several statements is one statement: a procedure with a
// loop, a trigger whose body is an IF without BEGIN, an event created and altered with BEGIN ...
// END bodies; each is created, and runs, through `corvane cli`. A routine the server refuses for
// its own reasons fails with the server's words alone.
TEST(CliStatements, MariadbRunsRoutineBodiesAsOneStatement) {
  REQUIRE_MYSQL_URL(url);
  TempDir dir;
  std::mt19937 random(std::random_device{}());
  const std::string n = std::to_string(random() % 1000000);
  const std::string table = "routine_" + n, fill = "fill_" + n, mark = "mark_" + n,
                    event = "tidy_" + n;
  const std::pair<const char*, std::string> steps[] = {
      {"table", "CREATE TABLE " + table + " (v TEXT)"},
      {"procedure", "CREATE PROCEDURE " + fill + "() BEGIN DECLARE i INT DEFAULT 0; "
                    "WHILE i < 2 DO INSERT INTO " + table + " VALUES ('p'); SET i = i + 1; "
                    "END WHILE; END"},
      {"trigger", "CREATE TRIGGER " + mark + " BEFORE INSERT ON " + table + " FOR EACH ROW "
                  "IF NEW.v = 'p' THEN SET NEW.v = 'q'; ELSE SET NEW.v = concat(NEW.v, '!'); "
                  "END IF"},
      {"event", "CREATE EVENT " + event + " ON SCHEDULE EVERY 1 DAY DISABLE DO BEGIN "
                "INSERT INTO " + table + " VALUES ('e'); INSERT INTO " + table + " VALUES ('e'); "
                "END"},
      {"altered", "ALTER EVENT " + event + " DO BEGIN DELETE FROM " + table + " WHERE v = 'x'; "
                  "INSERT INTO " + table + " VALUES ('f'); END"},
      {"call", "CALL " + fill + "()"},
      {"again", "CREATE TRIGGER " + mark + " BEFORE INSERT ON " + table + " FOR EACH ROW "
                "IF NEW.v = 'p' THEN SET NEW.v = 'q'; END IF"},
      {"rows", "SELECT v, count(*) AS n FROM " + table + " GROUP BY v ORDER BY v"},
      {"body", "SELECT EVENT_DEFINITION AS d FROM information_schema.EVENTS WHERE EVENT_NAME = '" +
                   event + "'"},
      {"drop", "DROP TABLE " + table},
      {"drop_procedure", "DROP PROCEDURE " + fill},
      {"drop_event", "DROP EVENT " + event},
  };
  std::string config = "name: routines\nglobal:\n  databases:\n    main: {driver: mysql, "
                       "conn_string: \"" + url + "\"}\ninterfaces:\n";
  for (const auto& [name, query] : steps) {
    config += std::string("  ") + name + ":\n    actions:\n      - name: Q\n        hide_metrics: "
              "true\n        database: main\n        query: \"" + query + "\"\n";
  }
  const auto file = dir.write("routines.yaml", config);
  auto answer = [&](const char* interface) {
    const auto run = cli(dir, file, interface);
    EXPECT_EQ(run.status, 0) << interface << "\n" << run.out << run.log;
    return run.out.substr(0, run.out.find('\n'));
  };
  for (const char* created : {"table", "procedure", "trigger", "event", "altered", "call"}) {
    EXPECT_EQ(answer(created), R"({"data":{"Q":{"data":[]}}})") << created;
  }
  EXPECT_EQ(answer("rows"), R"({"data":{"Q":{"data":[{"v":"q","n":2}]}}})");
  EXPECT_NE(answer("body").find("INSERT INTO " + table + " VALUES ('f'); END"), std::string::npos);
  const auto again = cli(dir, file, "again");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find(R"(["query failed: Trigger 'corvane.)" + mark + R"(' already exists"])"),
            std::string::npos)
      << again.out;
  for (const char* dropped : {"drop", "drop_procedure", "drop_event"}) answer(dropped);
}

// A driver's text that quotes the entry's password shows it masked where it stands as a whole
// value, in the action's answer and in the log, and leaves every other word whole: a MongoDB
// server's refusal naming a one-letter password, and a PostgreSQL URL whose password is not
// valid percent-encoding (the client quotes it).
TEST(CliDriverTexts, PasswordsAreMaskedAsWholeValuesOnly) {
  databases::testing::MongoPeer peer;
  peer.fail_next("find", 13, "user app with password p may not read shop.people");
  const std::string mongo = "mongodb://app:p@127.0.0.1:" + std::to_string(peer.port()) +
                            "/?serverSelectionTimeoutMS=3000&authMechanism=PLAIN&"
                            "authSource=%24external";
  TempDir dir;
  const auto config = dir.write("texts.yaml", "name: texts\nglobal:\n  databases:\n"
                                              "    docs: {driver: mongodb, conn_string: \"" +
                                              mongo +
                                              "\"}\n    pg: {driver: postgres, conn_string: "
                                              "\"postgres://u:se%zzcret@127.0.0.1:1/db\"}\n" + R"(
interfaces:
  mongo:
    actions:
      - name: Find
        hide_metrics: true
        database: docs
        document_operation: {database: shop, collection: people, operation: find, filter: {}}
  postgres:
    actions:
      - {name: Q, hide_metrics: true, database: pg, query: SELECT 1}
)");
  struct Case {
    const char* interface;
    std::string masked;  // in the answer or the log
    std::string leaked;
  } cases[] = {
      {"mongo", "user app with password **** may not read shop.people", "****ass"},
      {"postgres", R"(invalid percent-encoded token: \"****\")", "zzcret"},
  };
  for (const auto& c : cases) {
    const auto run = cli(dir, config, c.interface);
    EXPECT_EQ(run.status, 1) << c.interface << "\n" << run.out;
    EXPECT_NE((run.out + run.log).find(c.masked), std::string::npos)
        << c.interface << "\n" << run.out << run.log;
    EXPECT_EQ((run.out + run.log).find(c.leaked), std::string::npos)
        << c.interface << "\n" << run.out << run.log;
  }
}

// Every connector's address settings; the variables named are never set and no variable or
// secret is declared, so each marker resolves to nothing.
constexpr const char* kAddresses = R"yaml(name: addresses
global:
  databases:
    notes: {driver: sqlite, conn_string: "a|env::CORVANE_TEST_UNSET_NOTES_DB|"}
    pg: {driver: postgres, conn_string: "postgres://u:p@a|env::CORVANE_TEST_UNSET_HOST|:5432/d"}
    my: {driver: mysql, user: u, pass: "a|secret::vault::pw|", host: 127.0.0.1}
    ms: {driver: mssql, conn_string: "Server=a|var::ms_host|;User Id=u;Password=p"}
    docs: {driver: mongodb, conn_string: "mongodb://a|env::CORVANE_TEST_UNSET_HOST|:27017"}
  aws_credentials:
    s3: {region: "a|env::CORVANE_TEST_UNSET_REGION|", access_key_id: id, secret_access_key: key}
interfaces:
  sqlite:
    actions:
      - {name: Notes, database: notes, query: "CREATE TABLE IF NOT EXISTS n (v TEXT)"}
  postgres:
    actions:
      - {name: Pg, database: pg, query: SELECT 1}
  mysql:
    actions:
      - {name: My, database: my, query: SELECT 1}
  mssql:
    actions:
      - {name: Ms, database: ms, query: SELECT 1}
  mongodb:
    actions:
      - name: Docs
        database: docs
        document_operation: {database: d, collection: c, operation: find, filter: {}}
  http:
    actions:
      - name: Get
        http: {method: GET, url: "http://a|var::api_host|:1/x"}
  http_env:
    actions:
      - name: Get
        http: {method: GET, url: "http://a|env::CORVANE_TEST_UNSET_HOST|:1/x"}
  sftp:
    actions:
      - name: List
        sftp: {host: "a|var::sftp_host|", user: u, password: p, operation: list, path: /}
  smtp:
    actions:
      - name: Mail
        email:
          smtp: {user: u, pass: p, server: "a|var::smtp_host|", port: 1}
          from: a@example.com
          to: b@example.com
          subject: s
          text: t
  s3_bucket:
    actions:
      - name: Put
        aws: {credential: s3, upload_object: {base64_bytes: eA==, bucket: "a|var::bucket|", key: k}}
  s3_region:
    actions:
      - name: Put
        aws: {credential: s3, upload_object: {base64_bytes: eA==, bucket: b, key: k}}
  agent:
    actions:
      - name: Ask
        agent: {url: "https://a|var::llm_host|/v1/chat/completions", model: m, input: hi}
  fallback:
    actions:
      - name: Get
        http: {method: GET, url: "http://a|var::api_host -> default(127.0.0.1)|:1/x"}
)yaml";

TEST(CliAddressMarkers, AMarkerThatResolvesToNothingOpensNothing) {
  TempDir dir;
  const auto config = dir.write("addresses.yaml", kAddresses);
  const std::string tail = " resolves to nothing; no connection is made with it";
  const std::pair<const char*, std::string> cases[] = {
      {"sqlite", "global.databases.notes.conn_string: the marker "
                 "a|env::CORVANE_TEST_UNSET_NOTES_DB|"},
      {"postgres", "global.databases.pg.conn_string: the marker a|env::CORVANE_TEST_UNSET_HOST|"},
      {"mysql", "global.databases.my.pass: the marker a|secret::vault::pw|"},
      {"mssql", "global.databases.ms.conn_string: the marker a|var::ms_host|"},
      {"mongodb", "global.databases.docs.conn_string: the marker a|env::CORVANE_TEST_UNSET_HOST|"},
      {"http", "http.url: the marker a|var::api_host|"},
      {"http_env", "http.url: the marker a|env::CORVANE_TEST_UNSET_HOST|"},
      {"sftp", "sftp.host: the marker a|var::sftp_host|"},
      {"smtp", "email.smtp.server: the marker a|var::smtp_host|"},
      {"s3_bucket", "aws.upload_object.bucket: the marker a|var::bucket|"},
      {"s3_region", "global.aws_credentials.s3.region: the marker a|env::CORVANE_TEST_UNSET_REGION|"},
      {"agent", "agent.url: the marker a|var::llm_host|"},
  };
  for (const auto& [interface, message] : cases) {
    const auto run = cli(dir, config, interface);
    EXPECT_EQ(run.status, 1) << interface << "\n" << run.out;
    EXPECT_NE(run.out.find(message + tail), std::string::npos) << interface << "\n" << run.out;
    // Nothing was tried under "null" either.
    for (const char* tried : {"null:", "host: null"}) {
      EXPECT_EQ((run.out + run.log).find(tried), std::string::npos) << interface << "\n" << run.log;
    }
  }
  // No file of the marker's name where the runs were started (the program's working directory
  // is this test's), nor anywhere in the configuration's directory.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path())) {
    EXPECT_EQ(entry.path().filename().string().find("a|"), std::string::npos) << entry.path();
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("a|"), std::string::npos) << entry.path();
  }
  // A fallback stands where the marker does not resolve: the request goes out to it.
  const auto fallback = cli(dir, config, "fallback");
  EXPECT_NE(fallback.out.find("127.0.0.1"), std::string::npos) << fallback.out;
  EXPECT_EQ(fallback.out.find(tail), std::string::npos) << fallback.out;
}

// One entry `main` whose connection text is the variable CORVANE_TEST_ABSENT_DB, or `fallback`
// when it is unset, and one interface `q` that runs `query` on it.
std::filesystem::path fallback_config(const TempDir& dir, const std::string& driver,
                                      const std::string& fallback, const std::string& query) {
  return dir.write("fallback.yaml", "name: fallback\nglobal:\n  databases:\n    main: {driver: " +
                                        driver + ", conn_string: \"a|env::CORVANE_TEST_ABSENT_DB "
                                        "-> default('" + fallback + "')|\"}\n"
                                        "interfaces:\n  q:\n    actions:\n"
                                        "      - {name: Q, database: main, query: \"" + query +
                                        "\"}\n");
}

CliRun run_q(const TempDir& dir, const std::filesystem::path& config, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!value.empty()) env.emplace_back("CORVANE_TEST_ABSENT_DB", value);
  Process run({"cli", "--config", config.string(), "--interface", "q", "--udp-port", "0"},
              dir.path(), env);
  const int status = run.wait();
  return {status, run.out(), run.err()};
}

// An entry's marker with a step applies it when the file loads: unset, the fallback is opened;
// set, the variable's value, and the fallback is not.
TEST(CliAddressMarkers, ADefaultStepGivesTheFallbackOrTheSetValue) {
  TempDir dir;
  const auto fallback = dir.path() / "fallback.db";
  const auto set = dir.path() / "set.db";
  const auto config =
      fallback_config(dir, "sqlite", fallback.string(), "CREATE TABLE IF NOT EXISTS t (v TEXT)");
  const auto unset = run_q(dir, config, "");
  EXPECT_EQ(unset.status, 0) << unset.out << unset.log;
  EXPECT_TRUE(std::filesystem::exists(fallback));
  EXPECT_FALSE(std::filesystem::exists(set));
  std::filesystem::remove(fallback);
  const auto taken = run_q(dir, config, set.string());
  EXPECT_EQ(taken.status, 0) << taken.out << taken.log;
  EXPECT_TRUE(std::filesystem::exists(set));
  EXPECT_FALSE(std::filesystem::exists(fallback));
}

TEST(CliAddressMarkers, ADefaultStepOnPostgresGivesTheFallbackOrTheSetValue) {
  REQUIRE_PG_URL(url);
  TempDir dir;
  // Unset, the server's address is the fallback that is dialled.
  const auto reaching = fallback_config(dir, "postgres", url, "SELECT 1 AS one");
  const auto unset = run_q(dir, reaching, "");
  EXPECT_EQ(unset.status, 0) << unset.out << unset.log;
  EXPECT_NE(unset.out.find(R"("one":1)"), std::string::npos) << unset.out;
  // Set, the variable's address is; the fallback, which reaches no server, is not.
  const auto unused =
      fallback_config(dir, "postgres", "postgres://u:p@127.0.0.1:1/none", "SELECT 1 AS one");
  const auto taken = run_q(dir, unused, url);
  EXPECT_EQ(taken.status, 0) << taken.out << taken.log;
  EXPECT_NE(taken.out.find(R"("one":1)"), std::string::npos) << taken.out;
  EXPECT_EQ(run_q(dir, unused, "").status, 1);
}

// A SQLite path that still holds a marker after the file loaded, one a run would resolve or one
// that never closes, is refused by name, and no file of its text is made.
TEST(CliAddressMarkers, RunTimeAndUnclosedMarkersInASqlitePathOpenNoFile) {
  TempDir dir;
  const std::string folder = (dir.path() / "files").string();
  std::filesystem::create_directories(folder);
  std::string text = "name: paths\nglobal:\n  databases:\n";
  const std::pair<const char*, const char*> paths[] = {
      {"uuid", "a|uuid|.db"},
      {"time", "t-a|timestamp|.db"},
      {"body", "a|body|"},
      {"open", "a|env::CORVANE_TEST_UNSET.db"},
  };
  for (const auto& [entry, path] : paths) {
    text += std::string("    ") + entry + ": {driver: sqlite, conn_string: \"" + folder + "/" +
            path + "\"}\n";
  }
  text += "interfaces:\n";
  for (const auto& [entry, path] : paths) {
    text += std::string("  ") + entry + ": {actions: [{name: Q, database: " + entry +
            ", query: SELECT 1}]}\n";
  }
  const auto config = dir.write("paths.yaml", text);
  const std::string tail = " resolves to nothing; no connection is made with it";
  const std::pair<const char*, std::string> cases[] = {
      {"uuid", "global.databases.uuid.conn_string: the marker a|uuid|" + tail},
      {"time", "global.databases.time.conn_string: the marker a|timestamp|" + tail},
      {"body", "global.databases.body.conn_string: the marker a|body|" + tail},
      {"open", "global.databases.open.conn_string: the marker that opens at "
               "a|env::CORVANE_TEST_UNSET.db does not close; no file is opened under it"},
  };
  for (const auto& [interface, message] : cases) {
    const auto run = cli(dir, config, interface);
    EXPECT_EQ(run.status, 1) << interface << "\n" << run.out;
    EXPECT_NE(run.out.find(message), std::string::npos) << interface << "\n" << run.out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path())) {
    EXPECT_EQ(entry.path().filename().string().find("a|"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::testing
