#include "databases/statement_class.hpp"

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

}  // namespace

bool is_write_statement(std::string_view sql) {
  const std::string_view rest = statement_start(sql);
  const std::string head = text::ascii_upper(rest.substr(0, 8));
  if (head.starts_with("SELECT") || head.starts_with("EXPLAIN")) return false;
  if (head.starts_with("WITH")) return any_write_word(rest);
  return true;
}

}  // namespace corvane::databases
