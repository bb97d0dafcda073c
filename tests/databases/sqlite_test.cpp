/*
 * Exercises the SQLite driver end to end against real database files in temporary directories.
 * Tests build a config entry, turn it into pools with `build_sqlite_pools`, then pass SQL through
 * `rows_of`, which folds rows and errors into one string so that a single comparison checks either
 * outcome. The settings parsers are checked on their own, without opening a database. Within a
 * test the pools and their file are shared, so later statements depend on what earlier ones left
 * behind.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "config/types/database.hpp"
#include "core/json_write.hpp"
#include "databases/sqlite/sqlite_driver.hpp"
#include "databases/statement.hpp"
#include "support.hpp"

namespace corvane::databases {
namespace {

using testing::run;
namespace json = boost::json;

// Fills in just the driver and the path. Tests that need `synchronous`, `timeout` or
// `max_open_conns` set them on the returned entry before building pools, since the build is what
// reads them.
config::Database sqlite_entry(const std::string& path) {
  config::Database db;
  db.driver = "sqlite";
  db.conn_string = path;
  return db;
}

// Rows of a statement on the handle as compact JSON, or the error.
std::string rows_of(const SqlitePools& pools, std::string sql, json::array params = {},
                    RowsForm form = RowsForm::Objects) {
  std::vector<json::value> values(params.begin(), params.end());
  auto sink = run(run_sqlite_statement(pools, std::move(sql), std::move(values), form));
  // The prefix keeps a failure from being mistaken for rows, which start with a bracket. The
  // concurrency test relies on it when it looks for results starting with "error".
  if (!sink) return "error: " + sink.error();
  if (form == RowsForm::Text) return sink->take_text();
  return ::corvane::json::to_text(sink->take_rows());
}

TEST(SqliteSettings, SynchronousPathAndSwitch) {
  EXPECT_EQ(parse_sqlite_synchronous("normal"), SqliteSynchronous::Normal);
  EXPECT_EQ(parse_sqlite_synchronous("2"), SqliteSynchronous::Full);
  EXPECT_EQ(parse_sqlite_synchronous("Extra"), SqliteSynchronous::Extra);
  // Case is folded but blanks are not trimmed: the trailing space makes the level unknown, and the
  // message quotes the upper-cased text with the space still in it.
  EXPECT_EQ(parse_sqlite_synchronous("full "), std::unexpected("invalid synchronous value: FULL "));

  config::Database db;
  // Both the scheme and the query part are dropped, so `mode=ro` does not end up in the file name.
  db.conn_string = "sqlite://data/app.db?mode=ro";
  EXPECT_EQ(sqlite_path_from_database(db), "data/app.db");
  db.conn_string = "sqlite:app.db";
  EXPECT_EQ(sqlite_path_from_database(db), "app.db");
  // With no connection string the host serves as the path, and its slash comes back
  // percent-encoded as `%2F`. With neither set there is no path at all.
  db.conn_string.reset();
  db.host = "data/app.db";
  EXPECT_EQ(sqlite_path_from_database(db), "data%2Fapp.db");
  db.host.reset();
  EXPECT_FALSE(sqlite_path_from_database(db));

  for (const char* off : {"OFF", "False", "0", "off"})
    EXPECT_FALSE(sqlite_sync_switch_value(off)) << off;
  // Anything but the off words leaves the switch on, including "no", an empty text and a null
  // pointer. " 0" counts as on because the leading blank is not stripped.
  for (const char* on : {"no", "", " 0", "1", "true"})
    EXPECT_TRUE(sqlite_sync_switch_value(on)) << on;
  EXPECT_TRUE(sqlite_sync_switch_value(nullptr));
}

TEST(SqliteDriver, BuildRefusals) {
  testing::TempDir dir;
  auto managed = run(build_sqlite_pools(sqlite_entry(dir.file("a.db")), RunMode::ManagedServer));
  EXPECT_EQ(managed.error(),
            "SQLite is not supported in managed mode. Please use PostgreSQL, MySQL, or MSSQL.");
  // The refusal must come before SQLite opens the path, because opening would create the file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
  auto none = run(build_sqlite_pools(config::Database{}, RunMode::Server));
  EXPECT_EQ(none.error(), "connection parameters not set");
  auto bad_level = sqlite_entry(dir.file("b.db"));
  bad_level.synchronous = "sometimes";
  EXPECT_EQ(run(build_sqlite_pools(bad_level, RunMode::Server)).error(),
            "invalid synchronous value: SOMETIMES");
  auto missing_dir =
      run(build_sqlite_pools(sqlite_entry(dir.file("no/such/dir.db")), RunMode::Cli));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().starts_with("sqlite connect failed: ")) << missing_dir.error();
}

TEST(SqliteDriver, ConnectionsAreSetUpForConcurrentUse) {
  testing::TempDir dir;
  auto db = sqlite_entry(dir.file("setup.db"));
  db.synchronous = "full";
  // The duration text must reach SQLite as whole milliseconds, so "1500ms" reads back as 1500 on
  // read and write connections alike.
  db.timeout = json::value("1500ms");
  auto pools = run(build_sqlite_pools(db, RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  // Reads go to the read pool, whose connections the post-create hook set up.
  EXPECT_EQ(rows_of(*pools, "SELECT journal_mode FROM pragma_journal_mode()"),
            "[{\"journal_mode\":\"wal\"}]");
  EXPECT_EQ(rows_of(*pools, "SELECT timeout FROM pragma_busy_timeout()"), "[{\"timeout\":1500}]");
  EXPECT_EQ(rows_of(*pools, "PRAGMA busy_timeout"), "[{\"timeout\":1500}]");  // the writer's
  // SQLite reports the level as a number, and 2 is FULL, matching the "full" set above.
  EXPECT_EQ(rows_of(*pools, "SELECT synchronous AS s FROM pragma_synchronous()"), "[{\"s\":2}]");
}

TEST(SqliteDriver, ValuesParametersAndColumns) {
  testing::TempDir dir;
  auto pools = run(build_sqlite_pools(sqlite_entry(dir.file("values.db")), RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  // Edge values worth knowing: 9e999 overflows to infinity, which JSON cannot express, so it
  // becomes null. The byte ff is not valid UTF-8 and turns into the replacement character.
  // 18446744073709551615 does not fit SQLite's signed 64-bit integer, so it is bound as a real. A
  // missing parameter is an error, although SQLite itself would read an unbound one as NULL.
  struct Case {
    std::string sql;
    json::array params;
    std::string expected;
  } cases[] = {
      {"SELECT NULL AS v", {}, "[{\"v\":null}]"},
      {"SELECT 9223372036854775807 AS v", {}, "[{\"v\":9223372036854775807}]"},
      {"SELECT 1.5 AS v", {}, "[{\"v\":1.5}]"},
      {"SELECT 9e999 AS v", {}, "[{\"v\":null}]"},
      {"SELECT x'00ff' AS v", {}, "[{\"v\":\"x'00ff'\"}]"},
      {"SELECT x'' AS v", {}, "[{\"v\":\"x''\"}]"},
      {"SELECT CAST(x'61ff62' AS TEXT) AS v",
       {},
       "[{\"v\":\"a\xEF\xBF\xBD"
       "b\"}]"},
      // Parameters: true binds 1, a real stays real, objects and arrays bind their JSON text.
      {"SELECT ? AS a, typeof(?) AS b, ? AS c, ? AS d",
       json::array{true, 3.5, json::object{{"k", 1}}, json::array{1, 2}},
       "[{\"a\":1,\"b\":\"real\",\"c\":\"{\\\"k\\\":1}\",\"d\":\"[1,2]\"}]"},
      {"SELECT typeof(?) AS v", json::array{json::value(18446744073709551615ULL)},
       "[{\"v\":\"real\"}]"},
      {"SELECT ?2 AS b, ?1 AS a", json::array{"x", "y"}, "[{\"b\":\"y\",\"a\":\"x\"}]"},
      // Two columns of one name: one member, first position, last value.
      {"SELECT 1 AS id, 2 AS other, 3 AS id", {}, "[{\"id\":3,\"other\":2}]"},
      {"SELECT ? AS v",
       {},
       "error: query failed: the statement takes 1 parameters but 0 were given"},
      {"SELEC 1", {}, "error: query failed: near \"SELEC\": syntax error"},
  };
  for (auto& c : cases) EXPECT_EQ(rows_of(*pools, c.sql, c.params), c.expected) << c.sql;
  EXPECT_EQ(rows_of(*pools, "SELECT 1 AS id, 2 AS id", {}, RowsForm::Text), "[{\"id\":2}]");
  EXPECT_EQ(rows_of(*pools, "SELECT 1 WHERE 0", {}, RowsForm::Text), "[]");
}

// SQLite compiles the first statement of a text and hands back the rest: the driver reads that
// rest and refuses a text with a statement in it before any runs, whatever road sent it.
TEST(SqliteDriver, ATextOfSeveralStatementsRunsNone) {
  testing::TempDir dir;
  auto pools = run(build_sqlite_pools(sqlite_entry(dir.file("two.db")), RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  const std::string refused_two =
      "error: query failed: the query holds 2 statements and sqlite runs one statement per "
      "query: none of them was run";
  for (RowsForm form : {RowsForm::Objects, RowsForm::Text}) {
    EXPECT_EQ(rows_of(*pools, "CREATE TABLE t (v int); INSERT INTO t VALUES (1)", {}, form),
              refused_two);
    // The second statement names a table the first would make: it is a statement all the same.
    EXPECT_EQ(rows_of(*pools, "SELECT 1; SELECT * FROM nowhere", {}, form), refused_two);
  }
  // An empty schema proves that neither pass of the loop created `t`, so the refusal came before
  // the first statement ran.
  EXPECT_EQ(rows_of(*pools, "SELECT name FROM sqlite_master"), "[]");
  // What follows a statement and holds none is no statement.
  EXPECT_EQ(rows_of(*pools, "SELECT 1 AS v; ; -- done\n/* ; */  "), "[{\"v\":1}]");
  EXPECT_EQ(rows_of(*pools, "CREATE TABLE a (v int); "), "[]");
  // The semicolons between BEGIN and END belong to one CREATE TRIGGER statement, so counting
  // semicolons would wrongly refuse this text.
  EXPECT_EQ(rows_of(*pools,
                    "CREATE TRIGGER copy AFTER INSERT ON a BEGIN INSERT INTO a SELECT -1 WHERE "
                    "new.v > 0; SELECT CASE WHEN new.v > 9 THEN RAISE(ABORT, 'big') END; END;"),
            "[]");
  EXPECT_EQ(rows_of(*pools, "INSERT INTO a VALUES (1)"), "[]");
  // Inserting 1 fires the trigger, which adds -1 because 1 > 0 and does not abort because 1 is not
  // above 9.
  EXPECT_EQ(rows_of(*pools, "SELECT v FROM a ORDER BY v"), "[{\"v\":-1},{\"v\":1}]");
}

TEST(SqliteDriver, WritesAndReadsSeeOneFile) {
  testing::TempDir dir;
  auto pools = run(build_sqlite_pools(sqlite_entry(dir.file("rw.db")), RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  EXPECT_EQ(rows_of(*pools, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"), "[]");
  EXPECT_EQ(rows_of(*pools, "INSERT INTO t (name) VALUES (?)", json::array{"a"}), "[]");
  // A write that returns rows must still hand them back; the id is 2 because the previous insert
  // took 1.
  EXPECT_EQ(rows_of(*pools, "INSERT INTO t (name) VALUES (?) RETURNING id", json::array{"b"}),
            "[{\"id\":2}]");
  EXPECT_EQ(rows_of(*pools, "SELECT name FROM t ORDER BY id"),
            "[{\"name\":\"a\"},{\"name\":\"b\"}]");
  // A statement that leaves a transaction open does not leak it to the next caller.
  EXPECT_EQ(rows_of(*pools, "BEGIN"), "[]");
  EXPECT_EQ(rows_of(*pools, "INSERT INTO t (name) VALUES ('c')"), "[]");
  // The count is read on another connection than the writer's. Had the transaction from BEGIN
  // stayed open, 'c' would be uncommitted and the count would be 2.
  EXPECT_EQ(rows_of(*pools, "SELECT count(*) AS n FROM t"), "[{\"n\":3}]");
}

TEST(SqliteDriver, ConcurrentWritesKeepEveryRow) {
  testing::TempDir dir;
  auto db = sqlite_entry(dir.file("many.db"));
  // Far fewer connections than the forty threads, so callers have to share them.
  db.max_open_conns = 2;
  auto pools = run(build_sqlite_pools(db, RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  ASSERT_EQ(rows_of(*pools, "CREATE TABLE t (n INTEGER)"), "[]");
  // Forty writers and readers at once from plain threads of the test: every insert lands.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 40; ++i) {
    // `i` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference, which is why `failures` is atomic.
    threads.emplace_back([&, i] {
      if (rows_of(*pools, "INSERT INTO t VALUES (?)", json::array{i}) != "[]") ++failures;
      if (rows_of(*pools, "SELECT count(*) AS n FROM t").starts_with("error")) ++failures;
    });
  }
  // Joining comes before the checks so that every insert has finished and no thread outlives the
  // pools it refers to.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The sum catches a lost or doubled value that the count alone could miss: 0 + 1 + ... + 39 =
  // 780.
  EXPECT_EQ(rows_of(*pools, "SELECT count(*) AS n, sum(n) AS s FROM t"), "[{\"n\":40,\"s\":780}]");
}

}  // namespace
}  // namespace corvane::databases
