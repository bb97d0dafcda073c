#pragma once
// How each SQL dialect quotes and comments: the one reading of a statement's text that the
// lifting of run-time markers and the count of statements share, so both see the same literals,
// quoted identifiers and comments the server sees.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/function_ref.hpp"

namespace corvane::databases {

enum class SqlDialect : std::uint8_t { Postgres, MySql, SqlServer, Sqlite };

// A run of the text whose content is not SQL: a string literal, a quoted identifier, a comment or
// (PostgreSQL) a dollar-quoted string.
enum class QuotedKind : std::uint8_t { Literal, Identifier, LineComment, BlockComment, DollarQuoted };

struct QuotedRun {
  QuotedKind kind = QuotedKind::Literal;
  // One past the run: past the closing quote, past "*/", at the line feed that ends a line
  // comment; the text's end when the run does not close.
  std::size_t end = 0;
  char close = '\0';        // literal and identifier: the closing character
  bool escapes = false;     // literal: a backslash escapes the character after it
  bool prefixed = false;    // literal: an N or E prefix stands right before the quote
  std::size_t tag = 0;      // dollar-quoted: the length of its "$tag$"
};

// The run that opens at `at`, when one does: ' and, on MySQL, " open literals; " (elsewhere),
// ` (MySQL, SQLite) and [ (SQL Server, SQLite) open quoted identifiers; -- (on MySQL followed by a
// blank or the end), # (MySQL) and /* (nested on PostgreSQL) open comments; $tag$ and $$ open
// PostgreSQL's dollar-quoted strings. A quote doubled inside a literal or identifier is part of it.
std::optional<QuotedRun> quoted_run_at(std::string_view sql, std::size_t at, SqlDialect dialect);

// One past the character that closes the literal or identifier opened at `at` (a doubled one
// stands for itself; with `escapes` a backslash takes the character after it); the text's end
// when none does. `skip` is asked at each position inside and gives where to go on: past a run
// the caller reads whole there (a run-time marker), or the position itself.
std::size_t quoted_end(std::string_view sql, std::size_t at, char close, bool escapes,
                       FunctionRef<std::size_t(std::size_t)> skip);

bool is_sql_ident_start(char c);
bool is_sql_ident_char(char c);
bool is_sql_blank(char c);

}  // namespace corvane::databases
