#include "script/open_ends.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvane::script {
namespace {

struct Place {
  long line = 1;
  long column = 1;
};

// A bracket, template (`) or template substitution ($) opened and not yet closed.
struct Opening {
  char kind = 0;
  Place at;
};

struct Fault {
  std::string text;
  Place at;
};

// The words after which a "/" begins a regular expression rather than a division.
constexpr std::array<std::string_view, 14> kBeforeExpression = {
    "return", "typeof", "instanceof", "in",   "of",    "new",  "delete",
    "void",   "throw",  "case",       "do",   "else",  "yield", "await"};

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string opening_text(char kind) {
  switch (kind) {
    case '`': return "a template literal is never closed";
    case '$': return "'${' is never closed";
    default: return fmt::format("'{}' is never closed", kind);
  }
}

// Reads the script once, through its strings, templates, comments and regular expressions, and
// stops at the first fault it can tell.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Fault> fault() {
    while (at_ < text_.size()) {
      if (auto found = !open_.empty() && open_.back().kind == '`' ? template_step() : code_step()) {
        return found;
      }
    }
    if (!open_.empty()) return Fault{opening_text(open_.back().kind), open_.back().at};
    return std::nullopt;
  }

  Place end() {
    while (at_ < text_.size()) advance();
    return place_;
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }

  // One byte on, counting lines as the engine does ("\r\n", "\r" and "\n" each end one) and
  // columns in characters (a UTF-8 continuation byte starts none).
  void advance() {
    const char c = text_[at_++];
    if (c == '\n' || (c == '\r' && peek() != '\n')) {
      ++place_.line;
      place_.column = 1;
    } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++place_.column;
    }
  }

  std::optional<Fault> template_step() {
    const char c = peek();
    if (c == '`') {
      open_.pop_back();
      value_ended();
    } else if (c == '\\') {
      advance();
    } else if (c == '$' && peek(1) == '{') {
      open_.push_back({'$', place_});
      advance();
      last_ = '{';
    }
    if (at_ < text_.size()) advance();
    return std::nullopt;
  }

  std::optional<Fault> code_step() {
    const char c = peek();
    if (c == '/' && peek(1) == '/') {
      while (at_ < text_.size() && peek() != '\n' && peek() != '\r') advance();
      return std::nullopt;
    }
    if (c == '/' && peek(1) == '*') return comment();
    if (c == '\'' || c == '"') return string(c);
    if (c == '/' && expression_may_start()) return regular_expression();
    if (c == '`') {
      open_.push_back({'`', place_});
      advance();
      return std::nullopt;
    }
    if (c == '(' || c == '[' || c == '{') {
      open_.push_back({c, place_});
      punctuation(c);
      return std::nullopt;
    }
    if (c == ')' || c == ']' || c == '}') return closing(c);
    if (is_word_byte(c)) {
      word_.clear();
      while (at_ < text_.size() && is_word_byte(peek())) {
        word_ += peek();
        advance();
      }
      last_ = 'a';
      return std::nullopt;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      advance();
    } else {
      punctuation(c);
    }
    return std::nullopt;
  }

  std::optional<Fault> closing(char c) {
    const char wanted = c == ')' ? '(' : c == ']' ? '[' : '{';
    const char kind = open_.empty() ? '\0' : open_.back().kind;
    if (kind != wanted && !(c == '}' && kind == '$')) {
      return Fault{fmt::format("Unexpected token '{}'", c), place_};
    }
    open_.pop_back();
    advance();
    // A substitution's end goes back into its template's text.
    if (kind == '$') return std::nullopt;
    if (c == '}') {
      last_ = '}';
      word_.clear();
    } else {
      value_ended();
    }
    return std::nullopt;
  }

  std::optional<Fault> comment() {
    const Place start = place_;
    advance();
    advance();
    while (at_ < text_.size() && !(peek() == '*' && peek(1) == '/')) advance();
    if (at_ >= text_.size()) return Fault{"a comment is never closed", start};
    advance();
    advance();
    return std::nullopt;
  }

  std::optional<Fault> string(char quote) {
    const Place start = place_;
    advance();
    while (at_ < text_.size() && peek() != quote) {
      if (peek() == '\\') advance();
      if (at_ < text_.size()) advance();
    }
    if (at_ >= text_.size()) return Fault{"a string is never closed", start};
    advance();
    value_ended();
    return std::nullopt;
  }

  std::optional<Fault> regular_expression() {
    advance();
    bool in_class = false;
    while (at_ < text_.size() && peek() != '\n' && peek() != '\r') {
      const char c = peek();
      advance();
      if (c == '\\' && at_ < text_.size()) {
        advance();
      } else if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        break;
      }
    }
    value_ended();
    return std::nullopt;
  }

  // Whether a "/" here begins an expression (a regular expression) rather than divides a value.
  bool expression_may_start() const {
    if (last_ == '\0') return true;
    if (last_ == 'a') {
      for (std::string_view word : kBeforeExpression) {
        if (word_ == word) return true;
      }
      return false;
    }
    return last_ != ')';
  }

  void punctuation(char c) {
    last_ = c;
    word_.clear();
    advance();
  }

  void value_ended() {
    last_ = ')';
    word_.clear();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Place place_;
  std::vector<Opening> open_;
  // The last token of code: '\0' at the start, 'a' for a word (held in word_), ')' for the end of
  // a value, else the punctuation itself.
  char last_ = '\0';
  std::string word_;
};

}  // namespace

std::string failure_past_the_end(std::string_view source) {
  Reader reader(source);
  if (auto fault = reader.fault()) {
    return fmt::format("{} at line {}, column {}", fault->text, fault->at.line, fault->at.column);
  }
  const Place end = Reader(source).end();
  return fmt::format("Unexpected end of the script at line {}, column {}", end.line, end.column);
}

}  // namespace corvane::script
