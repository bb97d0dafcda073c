/*
 * Recognises, at one position of a statement, a stretch whose text is not SQL and finds where it
 * ends. quoted_run_at picks the kind from the character there, its neighbours and the dialect,
 * then hands over to a scanner that walks to the end. Literals and identifiers share quoted_end,
 * which callers can also use with their own skip. Nothing is remembered between calls, so a caller
 * has to ask only at positions inside the text and outside any earlier run.
 */
#include "databases/sql_lexer.hpp"

namespace corvane::databases {

namespace {

bool backslash_escapes(SqlDialect dialect, char quote, char prefix) {
  if (dialect == SqlDialect::MySql) return true;
  return dialect == SqlDialect::Postgres && quote == '\'' && (prefix == 'E' || prefix == 'e');
}

std::size_t closing_end(std::string_view sql, std::size_t at, char close, bool escapes) {
  return quoted_end(sql, at, close, escapes, [](std::size_t j) { return j; });
}

QuotedRun literal(std::string_view sql, std::size_t at, SqlDialect dialect) {
  const char quote = sql[at];
  const char prefix = at > 0 ? sql[at - 1] : '\0';
  // The letter counts only when it stands alone: in LIKE'a\' the E follows K, so on PostgreSQL the
  // backslash stays plain and the next quote closes.
  const bool prefixed = (prefix == 'N' || prefix == 'n' || prefix == 'E' || prefix == 'e') &&
                        (at < 2 || !is_sql_ident_char(sql[at - 2]));
  const bool escapes = backslash_escapes(dialect, quote, prefixed ? prefix : '\0');
  return QuotedRun{QuotedKind::Literal, closing_end(sql, at, quote, escapes), quote, escapes,
                   prefixed};
}

QuotedRun identifier(std::string_view sql, std::size_t at, char close) {
  return QuotedRun{QuotedKind::Identifier, closing_end(sql, at, close, false), close};
}

QuotedRun block_comment(std::string_view sql, std::size_t at, SqlDialect dialect) {
  std::size_t depth = 0;
  std::size_t j = at;
  while (j + 1 < sql.size()) {
    if (sql[j] == '/' && sql[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (sql[j] == '*' && sql[j + 1] == '/') {
      j += 2;
      if (--depth == 0 || dialect != SqlDialect::Postgres) return {QuotedKind::BlockComment, j};
    } else {
      ++j;
    }
  }
  return {QuotedKind::BlockComment, sql.size()};
}

QuotedRun line_comment(std::string_view sql, std::size_t at) {
  const std::size_t nl = sql.find('\n', at);
  return {QuotedKind::LineComment, nl == std::string_view::npos ? sql.size() : nl};
}

// The length of the "$tag$" at `at` when it opens a dollar-quoted string, else 0.
std::size_t dollar_tag(std::string_view sql, std::size_t at) {
  std::size_t j = at + 1;
  if (j < sql.size() && sql[j] == '$') return 2;
  // A digit cannot start a tag, so the parameter $1 gives 0, while $ab$ gives 4.
  if (j >= sql.size() || !is_sql_ident_start(sql[j])) return 0;
  while (j < sql.size() && is_sql_ident_char(sql[j]) && sql[j] != '$') ++j;
  return j < sql.size() && sql[j] == '$' ? j + 1 - at : 0;
}

QuotedRun dollar_quoted(std::string_view sql, std::size_t at, std::size_t tag) {
  // The search starts after the opening tag, which would otherwise match itself.
  const std::size_t close = sql.find(sql.substr(at, tag), at + tag);
  QuotedRun run{QuotedKind::DollarQuoted, close == std::string_view::npos ? sql.size() : close + tag};
  run.tag = tag;
  return run;
}

}  // namespace

std::size_t quoted_end(std::string_view sql, std::size_t at, char close, bool escapes,
                       FunctionRef<std::size_t(std::size_t)> skip) {
  std::size_t j = at + 1;
  while (j < sql.size()) {
    // Asked before the character is looked at, so a quote inside a skipped run closes nothing. A
    // result below j could loop forever.
    if (const std::size_t next = skip(j); next != j) {
      j = next;
      continue;
    }
    const char c = sql[j];
    if (escapes && c == '\\' && j + 1 < sql.size()) {
      j += 2;
      continue;
    }
    if (c == close) {
      // For 'it''s' opened at 0, the pair at 3 and 4 is stepped over and the quote at 6 gives 7.
      if (j + 1 < sql.size() && sql[j + 1] == close) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return sql.size();
}

bool is_sql_ident_start(char c) {
  // The cast matters where char is signed: bytes of multi-byte UTF-8 letters would otherwise be
  // negative and fail the test.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_sql_ident_char(char c) {
  return is_sql_ident_start(c) || (c >= '0' && c <= '9') || c == '$';
}

bool is_sql_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::optional<QuotedRun> quoted_run_at(std::string_view sql, std::size_t at, SqlDialect dialect) {
  const char c = sql[at];
  const char next = at + 1 < sql.size() ? sql[at + 1] : '\0';
  const bool mysql = dialect == SqlDialect::MySql;
  if (c == '\'' || (c == '"' && mysql)) return literal(sql, at, dialect);
  if (c == '"') return identifier(sql, at, '"');
  if (c == '`' && (mysql || dialect == SqlDialect::Sqlite)) return identifier(sql, at, '`');
  if (c == '[' && (dialect == SqlDialect::SqlServer || dialect == SqlDialect::Sqlite)) {
    return identifier(sql, at, ']');
  }
  // MySQL reads 5--1 as subtracting a negative, hence the look at the third character.
  if (c == '-' && next == '-' && (!mysql || at + 2 >= sql.size() || is_sql_blank(sql[at + 2]))) {
    return line_comment(sql, at);
  }
  if (c == '#' && mysql) return line_comment(sql, at);
  if (c == '/' && next == '*') return block_comment(sql, at, dialect);
  // A $ can continue a PostgreSQL identifier, so the one in a$b$ opens no string.
  if (c == '$' && dialect == SqlDialect::Postgres && (at == 0 || !is_sql_ident_char(sql[at - 1]))) {
    if (const std::size_t tag = dollar_tag(sql, at)) return dollar_quoted(sql, at, tag);
  }
  return std::nullopt;
}

}  // namespace corvane::databases
