#include <gtest/gtest.h>

#include "databases/query_markers.hpp"
#include "databases/statement_class.hpp"

namespace corvane::databases {
namespace {

// The lifted statement as one line: the SQL, then each marker ("T:" for a text literal), then the
// MySQL order; "unchanged" when the statement runs as written, or the error.
std::string lifted(std::string_view sql, SqlDialect dialect, std::size_t params = 0) {
  auto out = lift_query_markers(sql, dialect, params);
  if (!out) return "error: " + out.error();
  if (!*out) return "unchanged";
  std::string line = (*out)->sql;
  for (const auto& m : (*out)->markers) line += " | " + std::string(m.as_text ? "T:" : "") + m.text;
  if (!(*out)->order.empty()) {
    line += " |";
    for (auto i : (*out)->order) line += " " + std::to_string(i);
  }
  return line;
}

TEST(QueryMarkers, PostgresPlaceholdersFollowParams) {
  using D = SqlDialect;
  struct Case {
    std::string_view sql;
    std::size_t params;
    std::string expected;
  } cases[] = {
      {"SELECT 1", 0, "unchanged"},
      {"SELECT * FROM t WHERE id = a|body::id|", 0, "SELECT * FROM t WHERE id = $1 | a|body::id|"},
      {"SELECT * FROM t WHERE a = $1 AND b = a|body::b|", 1,
       "SELECT * FROM t WHERE a = $1 AND b = $2 | a|body::b|"},
      // A literal holding a marker becomes one text parameter; '' inside it is one quote.
      {"SELECT * FROM t WHERE name LIKE '%a|body::q|%'", 0,
       "SELECT * FROM t WHERE name LIKE $1 | T:%a|body::q|%"},
      {"SELECT 'it''s a|x|', 'plain'", 0, "SELECT $1, 'plain' | T:it's a|x|"},
      {"SELECT E'a\\'b a|x|'", 0, "SELECT $1 | T:a'b a|x|"},
      // A quote inside a marker does not end the literal.
      {"SELECT 'a|body::n->default('x')|'", 0, "SELECT $1 | T:a|body::n->default('x')|"},
      {"SELECT $$ body a|x| $$", 0, "SELECT $1 | T: body a|x| "},
      {"SELECT $tag$a|x|$tag$, $1", 1, "SELECT $2, $1 | T:a|x|"},
      // Comments and identifiers keep their markers as written; nothing is lifted.
      {"SELECT 1 -- a|x|", 0, "unchanged"},
      {"SELECT /* a|x| /* nested */ a|y| */ 1", 0, "unchanged"},
      {"SELECT \"a|x|\" FROM t", 0, "unchanged"},
      {"SELECT a|x|::int, single_quote(a|y|), json_esc(a|z|)", 0,
       "SELECT $1::int, $2, $3 | a|x| | a|y| | json_esc(a|z|)"},
      // A marker right after a letter is no marker, as the template engine reads it.
      {"SELECT xa|x|", 0, "unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(lifted(c.sql, D::Postgres, c.params), c.expected) << c.sql;
}

TEST(QueryMarkers, EachDialectQuotesAndNumbersItsOwnWay) {
  using D = SqlDialect;
  struct Case {
    std::string_view sql;
    SqlDialect dialect;
    std::size_t params;
    std::string expected;
  } cases[] = {
      {"SELECT @P1, a|x| FROM [a|t|]", D::SqlServer, 1, "SELECT @P1, @P2 FROM [a|t|] | a|x|"},
      {"SELECT N'%a|x|%'", D::SqlServer, 0, "SELECT @P1 | T:%a|x|%"},
      // MySQL: double quotes hold strings and backslashes escape; values bind in text order.
      {"SELECT ?, a|x|, \"a\\\"a|y|\", ? # a|z|", D::MySql, 2,
       "SELECT ?, ?, ?, ? # a|z| | a|x| | T:a\"a|y| | 0 2 3 1"},
      {"SELECT `a|x|`, '%a\\_a|y|'", D::MySql, 0, "SELECT `a|x|`, ? | T:%a\\_a|y| | 0"},
      {"SELECT --a|x|\n1", D::MySql, 0, "SELECT --?\n1 | a|x| | 0"},
      {"SELECT ?, a|x|", D::MySql, 0,
       "error: the statement has 1 ? placeholders but params holds 0 values"},
      // SQLite: every parameter gets its number, the statement's own by SQLite's rules.
      {"SELECT ?, a|x|, ?, :n, ?5, :n, ?", D::Sqlite, 6,
       "SELECT ?1, ?7, ?2, ?3, ?5, ?3, ?6 | a|x|"},
      {"SELECT a|x|, ?", D::Sqlite, 1, "SELECT ?2, ?1 | a|x|"},
      // A statement parameter beyond params would take a marker's value: refused.
      {"SELECT a|x|, ?", D::Sqlite, 0,
       "error: the statement refers to parameter 1 but params holds 0 values"},
      {"SELECT $2, a|x|", D::Postgres, 1,
       "error: the statement refers to parameter 2 but params holds 1 values"},
      {"SELECT @p2, a|x|", D::SqlServer, 1,
       "error: the statement refers to parameter 2 but params holds 1 values"},
      {"SELECT \"a|x|\", [a|y|], `a|z|`", D::Sqlite, 0, "unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(lifted(c.sql, c.dialect, c.params), c.expected) << c.sql;
}

TEST(StatementClass, ReadsAndWrites) {
  struct Case {
    std::string_view sql;
    bool write;
  } cases[] = {
      {"  -- note\n\n/* block */select 1", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", true},
      {"with x as (select 'delete' as w) select * from x", true},
      {"WITH my_update AS (SELECT 1) SELECT 1", true},
      {"EXPLAIN QUERY PLAN DELETE FROM t", false},
      {"PRAGMA table_info(t)", true},
      {"/* never closed", true},
      {"", true},
      {"\xE3\x80\x80SELECT 1", false},  // Unicode white space leads
      {"SELECTED", false},
      {"update t set a = 1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_write_statement(c.sql), c.write) << c.sql;
}

// Where each dialect ends a statement: only a semicolon outside what it quotes, comments,
// parentheses and the bodies of routines and triggers; a trailing one, or one after nothing,
// adds no statement.
TEST(StatementCount, EachDialectEndsStatementsAtItsOwnSemicolons) {
  using D = SqlDialect;
  struct Case {
    std::string_view sql;
    SqlDialect dialect;
    std::size_t count;
  } cases[] = {
      {"", D::Sqlite, 0},
      {" ; ;\n-- only a comment;\n/* ; */", D::Sqlite, 0},
      {"SELECT 1", D::Sqlite, 1},
      {"SELECT 1;  \n", D::Sqlite, 1},
      {"SELECT 1;;", D::Sqlite, 1},
      {"SELECT 1; -- done; really\n", D::Sqlite, 1},
      {"CREATE TABLE t (v int); INSERT INTO t VALUES (1)", D::Sqlite, 2},
      {"SELECT 1;SELECT 2;\nSELECT 3;", D::Postgres, 3},
      // Quotes, identifiers and comments of each dialect hold semicolons.
      {"SELECT 'a;b', \"c;d\", [e;f], `g;h` -- ;\n/* ; */", D::Sqlite, 1},
      {"SELECT 'it''s; fine'", D::Sqlite, 1},
      {"SELECT $$a;b$$, $f$ ; $f$, E'\\'; '", D::Postgres, 1},
      {"SELECT '\\'; ' ", D::Postgres, 2},  // a plain literal takes no backslash escape
      {"SELECT /* outer /* inner; */ still; */ 1", D::Postgres, 1},
      {"SELECT 'a\\'; b', \"c;\" # ;\n", D::MySql, 1},
      {"SELECT 1 --; not a comment on MySQL\n", D::MySql, 2},
      {"SELECT 1 -- ; a comment\n", D::MySql, 1},
      {"SELECT x FROM (SELECT 1; SELECT 2) AS y", D::Postgres, 1},  // the server refuses it
      // Routine and trigger bodies hold their statements.
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES (CASE WHEN 1 THEN 2 END); "
       "UPDATE c SET n = n + 1; END; SELECT 1",
       D::Sqlite, 2},
      {"CREATE TEMP TRIGGER IF NOT EXISTS t AFTER DELETE ON a BEGIN DELETE FROM b; END;",
       D::Sqlite, 1},
      {"CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END",
       D::Postgres, 1},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; SELECT f()",
       D::Postgres, 2},
      {"CREATE DEFINER='a'@'%' PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END IF; "
       "CASE WHEN 1 THEN SELECT 2; END CASE; l: LOOP LEAVE l; END LOOP; END",
       D::MySql, 1},
      {"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", D::MySql, 1},
      // A transaction's BEGIN is a statement of its own.
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", D::Sqlite, 3},
      {"BEGIN; SELECT 1; END", D::Postgres, 3},
      {"CREATE TABLE event (v int); BEGIN; END", D::Sqlite, 3},
      {"CREATE TABLE trigger_log (begin_at int); SELECT 1", D::Sqlite, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_statements(c.sql, c.dialect), c.count) << c.sql;
}

// A routine's body is one statement with the routine, by each dialect's rules of what opens and
// closes its blocks; what follows the routine is a statement of its own.
TEST(StatementCount, RoutineBodiesAreOneStatementInEachDialect) {
  using D = SqlDialect;
  struct Case {
    std::string_view sql;
    SqlDialect dialect;
    std::size_t count;
  } cases[] = {
      // MySQL and MariaDB: BEGIN ... END blocks, nested, labelled; IF, CASE and the loops end
      // with their own END; IF() and REPEAT() are functions as well.
      {"ALTER EVENT e ON SCHEDULE EVERY 1 HOUR DO BEGIN INSERT INTO t VALUES (1); "
       "DELETE FROM t WHERE v < 0; END",
       D::MySql, 1},
      {"CREATE EVENT IF NOT EXISTS e ON SCHEDULE EVERY 1 DAY DO BEGIN UPDATE t SET v = v + 1; "
       "END; SELECT 1",
       D::MySql, 2},
      {"CREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC BEGIN DECLARE y INT DEFAULT 0; "
       "WHILE y < x DO SET y = y + 1; END WHILE; RETURN IF(y > 3, y, 0); END",
       D::MySql, 1},
      {"CREATE DEFINER = CURRENT_USER() PROCEDURE p() BEGIN outer_block: BEGIN REPEAT "
       "SET @a = REPEAT('x', 2); UNTIL 1 END REPEAT; END outer_block; lbl: LOOP LEAVE lbl; "
       "END LOOP lbl; CASE @a WHEN 'x' THEN SELECT 1; ELSE BEGIN SELECT 2; END; END CASE; END;",
       D::MySql, 1},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN IF NEW.v < 0 THEN "
       "SET NEW.v = 0; ELSEIF NEW.v > 9 THEN SET NEW.v = 9; END IF; END; INSERT INTO t VALUES (1)",
       D::MySql, 2},
      {"CREATE PROCEDURE p() BEGIN SELECT 'END; x'; -- END;\n SELECT \"a;b\"; END", D::MySql, 1},
      // A body that is one compound statement without BEGIN.
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW IF NEW.v < 0 THEN SET NEW.v = 0; "
       "ELSE SET NEW.v = NEW.v + 1; END IF",
       D::MySql, 1},
      {"CREATE PROCEDURE p() WHILE @i < 3 DO IF @i = 1 THEN SET @i = 2; END IF; "
       "SET @i = @i + 1; END WHILE; CALL p()",
       D::MySql, 2},
      {"CREATE PROCEDURE a() IF @x THEN SELECT 1; END IF; CREATE PROCEDURE b() IF @y THEN "
       "SELECT 2; END IF",
       D::MySql, 2},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = IF(NEW.v < 0, 0, NEW.v); "
       "INSERT INTO t VALUES (1)",
       D::MySql, 2},
      // MariaDB runs a compound statement outside any routine.
      {"IF (SELECT 1) THEN SELECT 1; SELECT 2; END IF; SELECT 3", D::MySql, 2},
      {"BEGIN NOT ATOMIC DECLARE x INT; SET x = 1; END; SELECT 1", D::MySql, 2},
      // DELIMITER is the command-line client's, not SQL: the server gets it as text.
      {"DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //\nDELIMITER ;", D::MySql, 2},
      {"BEGIN; SELECT CASE WHEN 1 THEN 2 END; COMMIT", D::MySql, 3},
      {"CREATE TABLE event (v INT); SELECT CASE WHEN 1 THEN 2 END; SELECT 3", D::MySql, 3},
      // PostgreSQL: dollar-quoted bodies and BEGIN ATOMIC; a BEGIN of a transaction ends.
      {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $body$ BEGIN IF true THEN RETURN 1; "
       "END IF; RETURN 0; END $body$; SELECT f()",
       D::Postgres, 2},
      {"CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC INSERT INTO t VALUES (1); "
       "UPDATE t SET v = CASE WHEN v > 0 THEN v END; END; CALL p()",
       D::Postgres, 2},
      {"DO $$ BEGIN PERFORM 1; END $$; SELECT 1", D::Postgres, 2},
      {"CREATE FUNCTION f() RETURNS trigger AS 'BEGIN RETURN NEW; END' LANGUAGE plpgsql; "
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW EXECUTE FUNCTION f()",
       D::Postgres, 2},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql RETURN CASE WHEN true THEN 1 END; SELECT 1",
       D::Postgres, 2},
      // SQLite: a trigger's BEGIN ... END, CASE ... END inside it.
      {"CREATE TRIGGER t AFTER UPDATE OF v ON a WHEN new.v > 0 BEGIN UPDATE b SET n = CASE "
       "WHEN new.v > 5 THEN 1 ELSE 0 END; INSERT INTO c VALUES (new.v); END; SELECT 1",
       D::Sqlite, 2},
      {"CREATE TABLE t (v TEXT DEFAULT 'BEGIN'); CREATE VIEW w AS SELECT CASE WHEN 1 THEN 2 END "
       "AS x; SELECT 1",
       D::Sqlite, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(count_statements(c.sql, c.dialect), c.count) << c.sql;
}

// The one rule for every driver: several statements run whole where the database takes a script
// (SQL Server's batches, PostgreSQL's `multi` batch), and are refused elsewhere before any runs.
TEST(StatementCount, SeveralStatementsRunOnlyAsAScript) {
  using D = SqlDialect;
  const std::string_view two = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);";
  EXPECT_EQ(statement_count_refusal(two, D::Sqlite, false, 0),
            "the query holds 2 statements and sqlite runs one statement per query: none of them "
            "was run");
  EXPECT_EQ(statement_count_refusal(two, D::MySql, false, 0),
            "the query holds 2 statements and mysql runs one statement per query: none of them was "
            "run");
  EXPECT_EQ(statement_count_refusal(two, D::Postgres, false, 0),
            "the query holds 2 statements and postgres runs one statement per query: none of them "
            "was run (multi: true runs them as one batch when the query has no params and no "
            "run-time markers)");
  EXPECT_EQ(statement_count_refusal(two, D::Postgres, true, 0), std::nullopt);
  // A parameter, or a marker lifted into one, sends the text down the prepared road.
  EXPECT_TRUE(statement_count_refusal(two, D::Postgres, true, 1).has_value());
  EXPECT_EQ(statement_count_refusal(two, D::SqlServer, false, 0), std::nullopt);
  // `multi` is PostgreSQL's: elsewhere it asks for nothing.
  EXPECT_TRUE(statement_count_refusal(two, D::Sqlite, true, 0).has_value());
  for (D dialect : {D::Postgres, D::MySql, D::SqlServer, D::Sqlite}) {
    EXPECT_EQ(statement_count_refusal("INSERT INTO t VALUES (';');\n", dialect, false, 0),
              std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::databases
