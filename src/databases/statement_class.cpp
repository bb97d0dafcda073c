#include "databases/statement_class.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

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

// What the count reads of a text: words, quoted runs (literals, identifiers, dollar-quoted
// strings) and every other character that is not blank; comments are dropped.
enum class TokenKind : std::uint8_t { Word, Mark, Quoted };

struct Token {
  TokenKind kind = TokenKind::Mark;
  std::string_view text;  // a word's letters, a mark's character
};

std::vector<Token> tokens_of(std::string_view sql, SqlDialect dialect) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (auto run = quoted_run_at(sql, i, dialect)) {
      if (run->kind != QuotedKind::LineComment && run->kind != QuotedKind::BlockComment) {
        out.push_back({TokenKind::Quoted, {}});
      }
      i = std::max(run->end, i + 1);
      continue;
    }
    std::size_t j = i + 1;
    if (is_sql_ident_start(sql[i])) {
      while (j < sql.size() && is_sql_ident_char(sql[j])) ++j;
      out.push_back({TokenKind::Word, sql.substr(i, j - i)});
    } else if (!is_sql_blank(sql[i])) {
      out.push_back({TokenKind::Mark, sql.substr(i, 1)});
    }
    i = j;
  }
  return out;
}

// The compound statements of MySQL and MariaDB whose END names them (END IF, END LOOP...). Their
// first word opens no block, since IF() and REPEAT() are functions too: the END that names one
// closes what its first word opened, and inside a block the two cancel out.
constexpr std::array<std::string_view, 5> kNamedEnds = {"IF", "LOOP", "WHILE", "REPEAT", "FOR"};

// The routines whose body may hold statements, created (or, on MySQL, altered) by the statement
// beginning with `first`.
bool is_routine_kind(SqlDialect dialect, std::string_view first, std::string_view word) {
  static constexpr std::array<std::string_view, 4> kMysql = {"FUNCTION", "PROCEDURE", "TRIGGER",
                                                             "EVENT"};
  static constexpr std::array<std::string_view, 3> kOthers = {"FUNCTION", "PROCEDURE", "TRIGGER"};
  switch (dialect) {
    case SqlDialect::MySql:
      if (is_word(first, "ALTER")) return is_word(word, "EVENT");
      return is_word(first, "CREATE") && is_any_word(word, kMysql);
    case SqlDialect::Postgres:
      return is_word(first, "CREATE") && (is_word(word, "FUNCTION") || is_word(word, "PROCEDURE"));
    case SqlDialect::Sqlite:
      return is_word(first, "CREATE") && is_word(word, "TRIGGER");
    case SqlDialect::SqlServer:
      return is_word(first, "CREATE") && is_any_word(word, kOthers);
  }
  return false;
}

// The count of statements as the dialect reads the tokens: a semicolon ends one outside
// parentheses and outside the blocks of a routine's body.
class StatementScan {
 public:
  StatementScan(const std::vector<Token>& tokens, SqlDialect dialect)
      : tokens_(tokens), dialect_(dialect) {}

  std::size_t count() {
    for (at_ = 0; at_ < tokens_.size(); ++at_) {
      const Token& t = tokens_[at_];
      if (t.kind == TokenKind::Word) {
        word(t.text);
      } else if (t.kind == TokenKind::Mark) {
        mark(t.text.front());
      } else {
        content_ = true;
      }
    }
    end_statement();
    return count_;
  }

 private:
  bool word_at(std::size_t k, std::string_view upper) const {
    return k < tokens_.size() && tokens_[k].kind == TokenKind::Word &&
           is_word(tokens_[k].text, upper);
  }
  bool named_end_at(std::size_t k) const {
    return k < tokens_.size() && tokens_[k].kind == TokenKind::Word &&
           is_any_word(tokens_[k].text, kNamedEnds);
  }

  void word(std::string_view w) {
    content_ = true;
    if (first_.empty()) {
      first_ = w;
      routine_ = dialect_ == SqlDialect::MySql && opens_compound(w);
      if (!routine_) return;
    } else if (!routine_) {
      routine_ = parens_ == 0 && is_routine_kind(dialect_, first_, w);
      return;
    }
    if (parens_ == 0) body_word(w);
  }

  // MariaDB runs a compound statement outside any routine: BEGIN NOT ATOMIC, IF, CASE, a loop.
  bool opens_compound(std::string_view w) const {
    if (is_word(w, "BEGIN")) return word_at(at_ + 1, "NOT");
    return is_word(w, "CASE") || is_any_word(w, kNamedEnds);
  }

  void body_word(std::string_view w) {
    const bool mysql = dialect_ == SqlDialect::MySql;
    if (is_word(w, "BEGIN") && (dialect_ != SqlDialect::Postgres || word_at(at_ + 1, "ATOMIC"))) {
      ++blocks_;
    } else if (is_word(w, "CASE")) {
      ++blocks_;
    } else if (is_word(w, "END")) {
      // END CASE closes the CASE; END IF (END LOOP...) closes what its first word opened.
      if (word_at(at_ + 1, "CASE")) {
        ++at_;
      } else if (mysql && named_end_at(at_ + 1)) {
        ++at_;
        return;
      }
      if (blocks_ > 0) --blocks_;
    } else if (mysql && blocks_ == 0 && is_any_word(w, kNamedEnds) &&
               !(is_word(w, "FOR") && word_at(at_ + 1, "EACH"))) {
      named_opener_ = true;
    }
  }

  void mark(char c) {
    if (c == ';' && parens_ == 0 && blocks_ == 0 && !inside_named_compound()) {
      end_statement();
      return;
    }
    content_ = true;
    if (c == '(') ++parens_;
    if (c == ')' && parens_ > 0) --parens_;
  }

  // Whether the semicolon stands inside a compound statement the routine's body opened at its
  // first word (CREATE TRIGGER ... FOR EACH ROW IF ...; END IF): an END IF (END LOOP...) comes
  // later that closes no block opened after the semicolon. A statement that creates or alters
  // the next routine ends the search.
  bool inside_named_compound() {
    if (!routine_ || !named_opener_) return false;
    if (at_ < inside_until_) return true;
    std::size_t depth = 0;
    std::size_t parens = 0;
    for (std::size_t k = at_; k < tokens_.size(); ++k) {
      const Token& t = tokens_[k];
      if (t.kind == TokenKind::Mark) {
        const char c = t.text.front();
        if (c == '(') ++parens;
        if (c == ')' && parens > 0) --parens;
        const bool next_routine = word_at(k + 1, "CREATE") || word_at(k + 1, "ALTER");
        if (c == ';' && parens == 0 && depth == 0 && next_routine) return false;
        continue;
      }
      if (t.kind != TokenKind::Word || parens > 0) continue;
      if (is_word(t.text, "BEGIN") || is_word(t.text, "CASE")) {
        ++depth;
      } else if (is_word(t.text, "END")) {
        if (named_end_at(k + 1)) {
          if (depth == 0) {
            // Every semicolon up to this END at the body's depth stands inside the same compound.
            inside_until_ = k;
            return true;
          }
          ++k;
          continue;
        }
        if (word_at(k + 1, "CASE")) ++k;
        if (depth == 0) return false;
        --depth;
      }
    }
    return false;
  }

  void end_statement() {
    if (content_) ++count_;
    content_ = false;
    first_ = {};
    routine_ = false;
    named_opener_ = false;
    inside_until_ = 0;
    parens_ = 0;
    blocks_ = 0;
  }

  const std::vector<Token>& tokens_;
  SqlDialect dialect_;
  std::size_t at_ = 0;
  std::size_t count_ = 0;
  bool content_ = false;
  std::string_view first_;
  // A routine or trigger is being created, or a compound statement runs: its blocks hold
  // semicolons.
  bool routine_ = false;
  // MySQL: the body opened, at depth 0, what a named END closes (IF, a loop).
  bool named_opener_ = false;
  std::size_t inside_until_ = 0;
  std::size_t parens_ = 0;
  std::size_t blocks_ = 0;
};

}  // namespace

std::size_t count_statements(std::string_view sql, SqlDialect dialect) {
  const std::vector<Token> tokens = tokens_of(sql, dialect);
  return StatementScan(tokens, dialect).count();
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

bool refused_before_running(SqlDialect dialect) { return dialect == SqlDialect::Sqlite; }

std::string with_reason(std::string failure, const std::optional<std::string>& reason) {
  if (reason) failure += "; " + *reason;
  return failure;
}

bool is_write_statement(std::string_view sql) {
  const std::string_view rest = statement_start(sql);
  const std::string head = text::ascii_upper(rest.substr(0, 8));
  if (head.starts_with("SELECT") || head.starts_with("EXPLAIN")) return false;
  if (head.starts_with("WITH")) return any_write_word(rest);
  return true;
}

bool commits_in_parts(std::string_view sql, SqlDialect dialect) {
  const std::string_view rest = statement_start(sql);
  std::size_t length = 0;
  while (length < rest.size() && std::isalpha(static_cast<unsigned char>(rest[length]))) ++length;
  const std::string_view first = rest.substr(0, length);
  if (is_word(first, "CALL")) return true;
  if (dialect == SqlDialect::Postgres && is_word(first, "DO")) return true;
  if (dialect == SqlDialect::SqlServer && (is_word(first, "EXEC") || is_word(first, "EXECUTE"))) {
    return true;
  }
  return sql.find(';') != std::string_view::npos && count_statements(sql, dialect) > 1;
}

}  // namespace corvane::databases
