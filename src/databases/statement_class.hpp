#pragma once
// What a statement text is: how many statements it holds, which decides whether it may run as one
// query; and (SQLite) whether it writes, which sends it to the single writer or to the readers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "databases/sql_lexer.hpp"

namespace corvane::databases {

// Leading blanks and comments are skipped; SELECT and EXPLAIN read; a WITH clause reads unless
// any word of the rest is INSERT, UPDATE, DELETE, MERGE or REPLACE (a word is a run of the
// letters A to Z, wherever it stands); anything else, the empty text included, writes.
bool is_write_statement(std::string_view sql);

// The statements of a text as the dialect reads it: a semicolon ends one only outside literals,
// quoted identifiers, comments, dollar-quoted strings and parentheses, and outside the body of a
// routine: the BEGIN ... END blocks (CASE ... END nested) of what CREATE FUNCTION, PROCEDURE,
// TRIGGER or EVENT creates or ALTER EVENT alters on MySQL, where IF, CASE and the loops end with
// END IF, END CASE, END LOOP... and MariaDB also runs such a compound statement (BEGIN NOT
// ATOMIC, IF...) alone; PostgreSQL's BEGIN ATOMIC body of a function or procedure; SQLite's
// trigger body. What holds only blanks, comments and semicolons is no statement: a trailing
// semicolon adds none.
std::size_t count_statements(std::string_view sql, SqlDialect dialect);

// The driver's name as an entry's `driver` spells it.
std::string_view dialect_name(SqlDialect dialect);

// Whether the text goes to the server as one batch of statements: `multi` on PostgreSQL with no
// parameter to bind (`parameters` counts the action's params and its lifted markers).
bool runs_as_batch(SqlDialect dialect, bool multi, std::size_t parameters);

// Why a text may not run as one query, or nothing when it may. A text of more than one statement
// runs whole only where the database takes it as a script: SQL Server (a request is a T-SQL
// batch) and a PostgreSQL batch (`runs_as_batch`); elsewhere the driver would run the first
// statement alone (SQLite) or the server refuses it before any runs (MySQL, PostgreSQL's prepared
// road).
std::optional<std::string> statement_count_refusal(std::string_view sql, SqlDialect dialect,
                                                   bool multi, std::size_t parameters);

// Whether the engine refuses a text `statement_count_refusal` finds fault with before the driver
// gets it: where the driver would run its first statement alone. Elsewhere the server's own
// refusal is the failure, with the engine's reason after it (`with_reason`).
bool refused_before_running(SqlDialect dialect);

// A failure's text whole, then the engine's reason for it when there is one.
std::string with_reason(std::string failure, const std::optional<std::string>& reason);

// Whether a text may have committed a part of itself before it ends: several statements (SQL
// Server's and PostgreSQL's batches), or a routine that commits as it goes (CALL, PostgreSQL's
// DO, SQL Server's EXEC). A cancel that ends such a text cannot say nothing of it was committed.
// T-SQL statements written without a semicolon between them read as one.
bool commits_in_parts(std::string_view sql, SqlDialect dialect);

// The refusal of a text of `count` statements on the dialect.
std::string several_statements_refusal(std::size_t count, SqlDialect dialect);

}  // namespace corvane::databases
