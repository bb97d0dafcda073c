#include "databases/statement_class.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/unicode_text.hpp"

namespace corvane::databases {

namespace {

std::string_view skip_blanks(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = text::decode_utf8_at(s, pos);
    if (!cp || !text::is_unicode_whitespace(cp->value)) break;
    pos += cp->length;
  }
  return s.substr(pos);
}

// The statement after its leading blanks and comments.
std::string_view statement_start(std::string_view s) {
  while (true) {
    s = skip_blanks(s);
    if (s.starts_with("--")) {
      const auto nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    } else if (s.starts_with("/*")) {
      const auto close = s.find("*/", 2);
      s = close == std::string_view::npos ? std::string_view() : s.substr(close + 2);
    } else {
      return s;
    }
  }
}

bool any_write_word(std::string_view s) {
  std::string word;
  auto is_write = [&] {
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" ||
           word == "REPLACE";
  };
  for (const char u : text::ascii_upper(s)) {
    if (u >= 'A' && u <= 'Z') {
      word += u;
      continue;
    }
    if (is_write()) return true;
    word.clear();
  }
  return is_write();
}

bool is_word(std::string_view word, std::string_view upper) {
  return text::equals_ascii_nocase(word, upper);
}

template <std::size_t N>
bool is_any_word(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (is_word(word, w)) return true;
  }
  return false;
}

// The count of statements as a text is read: each word and each semicolon outside quoted runs,
// with what the statement read so far.
class StatementScan {
 public:
  explicit StatementScan(SqlDialect dialect) : dialect_(dialect) {}

  void word(std::string_view w) {
    content_ = true;
    if (++words_ == 1) {
      creating_ = is_word(w, "CREATE");
      begins_block_ = dialect_ == SqlDialect::MySql && is_word(w, "BEGIN");
      return;
    }
    if (words_ == 2 && begins_block_ && is_word(w, "NOT")) {
      routine_ = true;
      blocks_ = 1;
      return;
    }
    static constexpr std::array<std::string_view, 4> kRoutines = {"FUNCTION", "PROCEDURE",
                                                                  "TRIGGER", "EVENT"};
    if (creating_ && !routine_ && parens_ == 0 && is_any_word(w, kRoutines)) {
      routine_ = true;
      return;
    }
    if (!routine_ || parens_ > 0) return;
    if (after_end_) {
      after_end_ = false;
      // END IF, END LOOP...: their openers were never counted; END CASE closes the CASE.
      static constexpr std::array<std::string_view, 5> kUncounted = {"IF", "LOOP", "WHILE",
                                                                     "REPEAT", "FOR"};
      if (is_any_word(w, kUncounted)) {
        ++blocks_;
        return;
      }
      if (is_word(w, "CASE")) return;
    }
    if (is_word(w, "BEGIN")) {
      ++blocks_;
    } else if (is_word(w, "CASE") && blocks_ > 0) {
      ++blocks_;
    } else if (is_word(w, "END") && blocks_ > 0) {
      --blocks_;
      after_end_ = true;
    }
  }

  // Any other character that is not blank.
  void mark(char c) {
    after_end_ = false;
    if (c == ';' && parens_ == 0 && blocks_ == 0) {
      end_statement();
      return;
    }
    content_ = true;
    if (c == '(') ++parens_;
    if (c == ')' && parens_ > 0) --parens_;
  }

  void quoted() {
    after_end_ = false;
    content_ = true;
  }

  std::size_t finish() {
    end_statement();
    return count_;
  }

 private:
  void end_statement() {
    if (content_) ++count_;
    *this = StatementScan(dialect_, count_);
  }
  StatementScan(SqlDialect dialect, std::size_t count) : dialect_(dialect), count_(count) {}

  SqlDialect dialect_;
  std::size_t count_ = 0;
  bool content_ = false;
  std::size_t words_ = 0;
  bool creating_ = false;
  bool begins_block_ = false;
  // A routine or trigger is being created: BEGIN ... END blocks hold semicolons.
  bool routine_ = false;
  std::size_t parens_ = 0;
  std::size_t blocks_ = 0;
  bool after_end_ = false;
};

}  // namespace

std::size_t count_statements(std::string_view sql, SqlDialect dialect) {
  StatementScan scan(dialect);
  std::size_t i = 0;
  while (i < sql.size()) {
    if (auto run = quoted_run_at(sql, i, dialect)) {
      if (run->kind != QuotedKind::LineComment && run->kind != QuotedKind::BlockComment) {
        scan.quoted();
      }
      i = std::max(run->end, i + 1);
      continue;
    }
    const char c = sql[i];
    if (is_sql_ident_start(c)) {
      std::size_t j = i + 1;
      while (j < sql.size() && is_sql_ident_char(sql[j])) ++j;
      scan.word(sql.substr(i, j - i));
      i = j;
      continue;
    }
    if (!is_sql_blank(c)) scan.mark(c);
    ++i;
  }
  return scan.finish();
}

std::string_view dialect_name(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres:
      return "postgres";
    case SqlDialect::MySql:
      return "mysql";
    case SqlDialect::SqlServer:
      return "mssql";
    case SqlDialect::Sqlite:
      return "sqlite";
  }
  return "sql";
}

std::string several_statements_refusal(std::size_t count, SqlDialect dialect) {
  std::string text = "the query holds " + std::to_string(count) + " statements and " +
                     std::string(dialect_name(dialect)) +
                     " runs one statement per query: none of them was run";
  if (dialect == SqlDialect::Postgres) {
    text += " (multi: true runs them as one batch when the query has no params and no run-time "
            "markers)";
  }
  return text;
}

bool runs_as_batch(SqlDialect dialect, bool multi, std::size_t parameters) {
  return dialect == SqlDialect::Postgres && multi && parameters == 0;
}

std::optional<std::string> statement_count_refusal(std::string_view sql, SqlDialect dialect,
                                                   bool multi, std::size_t parameters) {
  if (dialect == SqlDialect::SqlServer || runs_as_batch(dialect, multi, parameters)) {
    return std::nullopt;
  }
  if (sql.find(';') == std::string_view::npos) return std::nullopt;
  const std::size_t count = count_statements(sql, dialect);
  if (count <= 1) return std::nullopt;
  return several_statements_refusal(count, dialect);
}

bool is_write_statement(std::string_view sql) {
  const std::string_view rest = statement_start(sql);
  const std::string head = text::ascii_upper(rest.substr(0, 8));
  if (head.starts_with("SELECT") || head.starts_with("EXPLAIN")) return false;
  if (head.starts_with("WITH")) return any_write_word(rest);
  return true;
}

}  // namespace corvane::databases
