// Lexer and recursive-descent parser of the jq dialect.

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "jq/ast.hpp"

namespace corvane::jq {

namespace {

// Turns the text of a jq filter into a tree of Node objects in two passes. parse_filter_text first
// runs Lexer over the whole text, then hands the token list, closed by an End token, to Parser,
// whose methods descend from the loosest operator to the tightest and share one read position, i_.
// A String token carries the source of its \(...) parts unparsed; string_node runs a fresh Lexer
// and Parser on each of them, so the two passes nest. Lexer returns its errors as std::unexpected,
// while Parser throws ParseError, which parse_filter_text turns into the same form.
enum class Tok { End, Number, String, Ident, Field, Var, Format, Punct, Keyword };

// Which fields are filled depends on kind: number for Number, parts for String, text for the rest
// except End, which has neither. Names in text come without their leading ".", "$" or "@".
struct Token {
  Tok kind = Tok::End;
  std::string text;               // identifier, punctuation, field/variable name
  boost::json::value number;      // Number
  // The count is odd, with literals at even indexes and sources at odd ones: "a\(1)b" gives {"a",
  // "1", "b"}, and "\(.x)" gives {"", ".x", ""}.
  std::vector<std::string> parts; // String: literal, source, literal, source, ... literal
  std::size_t pos = 0;
  std::size_t line = 1;           // of the token's first character
};

// Checked against bare identifiers alone, so .and is still a Field and $__loc__ still a Var.
// "break" and "module" are not listed: they arrive as Ident, and call() and whole() recognise
// them.
constexpr std::string_view keywords[] = {"if",     "then",  "elif", "else", "end", "as",
                                         "def",    "reduce", "foreach", "try", "catch",
                                         "and",    "or",    "label", "import", "include",
                                         "__loc__"};

// The cast is needed because passing a negative char to the <cctype> functions is undefined, and
// bytes above 0x7F are negative where char is signed.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }


class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::expected<std::vector<Token>, std::string> run() {
    std::vector<Token> out;
    std::size_t line = 1;
    // Start of the text whose newlines are not yet counted. It moves only forward, so line numbers
    // cost one pass over the source in total, and newlines inside a multi-line string are counted
    // when the next token starts.
    std::size_t counted = 0;
    while (true) {
      skip_space();
      Token t;
      t.pos = pos_;
      for (; counted < pos_; ++counted) line += src_[counted] == '\n' ? 1 : 0;
      t.line = line;
      if (pos_ >= src_.size()) {
        // The End token closes every successful run. Parser::peek relies on it, as does the
        // empty-filter test in parse_filter_text.
        out.push_back(t);
        return out;
      }
      const char c = src_[pos_];
      if (c == '"') {
        auto parts = string_parts();
        if (!parts) return std::unexpected(parts.error());
        t.kind = Tok::String;
        t.parts = std::move(*parts);
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && pos_ + 1 < src_.size() &&
                  std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        // A leading dot followed by a digit is a number, so .5 reads as 0.5. The dot tests for
        // numbers and fields come before the punctuation table, which would otherwise take the "."
        // by itself.
        t.kind = Tok::Number;
        t.number = number();
      } else if (c == '.' && pos_ + 1 < src_.size() && is_ident_start(src_[pos_ + 1])) {
        ++pos_;
        t.kind = Tok::Field;
        t.text = ident();
      } else if (c == '$' && pos_ + 1 < src_.size() && is_ident_start(src_[pos_ + 1])) {
        ++pos_;
        t.kind = Tok::Var;
        t.text = ident();
      } else if (c == '@' && pos_ + 1 < src_.size() && is_ident_start(src_[pos_ + 1])) {
        ++pos_;
        t.kind = Tok::Format;
        t.text = ident();
      } else if (is_ident_start(c)) {
        t.text = ident();
        // Joins a qualified name such as a::b into one Ident. The letter after "::" is checked
        // first, so a stray "::" stays unread here. compare() shortens its range at the end of the
        // text, so it cannot read past it.
        while (src_.compare(pos_, 2, "::") == 0 && pos_ + 2 < src_.size() &&
               is_ident_start(src_[pos_ + 2])) {
          pos_ += 2;
          t.text += "::" + ident();
        }
        t.kind = Tok::Ident;
        for (auto k : keywords) {
          if (t.text == k) t.kind = Tok::Keyword;
        }
      } else {
        // The first match wins, so a symbol that begins another must stand after it: "?//" before
        // "?", "//=" before "//", ".." before ".". With "|" ahead of "|=", the filter .a |= 1
        // would split into "|" and "=".
        static constexpr std::string_view puncts[] = {
            "?//=", "?//", "|=", "+=", "-=", "*=", "/=", "%=", "//=", "==", "!=", "<=", ">=",
            "//", "..", "|", ",", ".", "[", "]", "{", "}", "(", ")", ":", ";", "=", "<", ">",
            "+", "-", "*", "/", "%", "?"};
        bool matched = false;
        for (auto p : puncts) {
          if (src_.compare(pos_, p.size(), p) == 0) {
            t.kind = Tok::Punct;
            t.text = std::string(p);
            pos_ += p.size();
            matched = true;
            break;
          }
        }
        if (!matched) {
          return std::unexpected(fmt::format("unexpected character '{}' at offset {}", c, pos_));
        }
      }
      out.push_back(std::move(t));
    }
  }

 private:
  void skip_space() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  std::string ident() {
    const std::size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // Reads an unsigned literal; a minus sign is a token of its own and becomes a Negate node in
  // unary().
  boost::json::value number() {
    const std::size_t start = pos_;
    bool is_float = false;
    while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // Looks ahead with p and moves pos_ only once a digit is found after the "e". In 2e+3 the
      // exponent is taken, while in 2em the number is 2 and "em" is left for the next token.
      std::size_t p = pos_ + 1;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      if (p < src_.size() && std::isdigit(static_cast<unsigned char>(src_[p]))) {
        is_float = true;
        pos_ = p;
        while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      }
    }
    // Copied into a string because strtod needs a terminating null, which a piece of a string_view
    // does not have.
    const std::string text(src_.substr(start, pos_ - start));
    if (!is_float) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // An integer that does not fit in 64 bits falls through to strtod: 9223372036854775807 stays
      // an integer, while 9223372036854775808 becomes a double. 1.0 and 1e3 are doubles too, as
      // they set is_float.
      if (ec == std::errc{} && end == text.data() + text.size()) return n;
    }
    return std::strtod(text.c_str(), nullptr);
  }

  // A string literal: literal pieces alternating with the sources of its \(...) parts.
  std::expected<std::vector<std::string>, std::string> string_parts() {
    const std::size_t start = pos_;
    ++pos_;
    std::vector<std::string> parts(1);
    while (true) {
      if (pos_ >= src_.size()) {
        return std::unexpected(fmt::format("unterminated string at offset {}", start));
      }
      const char c = src_[pos_++];
      if (c == '"') return parts;
      if (c != '\\') {
        parts.back() += c;
        continue;
      }
      // A backslash as the last character goes back to the top of the loop, where the end of the
      // text is reported as an unterminated string.
      if (pos_ >= src_.size()) continue;
      const char e = src_[pos_++];
      switch (e) {
        case '"': parts.back() += '"'; break;
        case '\\': parts.back() += '\\'; break;
        case '/': parts.back() += '/'; break;
        case 'b': parts.back() += '\b'; break;
        case 'f': parts.back() += '\f'; break;
        case 'n': parts.back() += '\n'; break;
        case 'r': parts.back() += '\r'; break;
        case 't': parts.back() += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits and moves pos_ only on success. The check on end rejects
          // short runs such as 12g4, where from_chars would stop early without an error.
          auto hex4 = [&](std::uint32_t& out) {
            if (pos_ + 4 > src_.size()) return false;
            auto [end, ec] = std::from_chars(src_.data() + pos_, src_.data() + pos_ + 4, out, 16);
            if (ec != std::errc{} || end != src_.data() + pos_ + 4) return false;
            pos_ += 4;
            return true;
          };
          std::uint32_t cp = 0;
          if (!hex4(cp)) return std::unexpected(fmt::format("invalid \\u escape at offset {}", pos_));
          if (cp >= 0xD800 && cp < 0xDC00 && src_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return std::unexpected(fmt::format("invalid \\u escape at offset {}", pos_));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(parts.back(), cp);
          break;
        }
        case '(': {
          // The interpolated source runs to the matching ")", skipping nested strings.
          int depth = 1;
          const std::size_t from = pos_;
          bool in_string = false;
          while (pos_ < src_.size() && depth > 0) {
            const char d = src_[pos_++];
            if (in_string) {
              if (d == '\\') {
                // Steps over the escaped character so that \" does not end the nested string. This
                // may move pos_ past the end, but the loop then stops with depth above zero and
                // the string is reported as unterminated.
                ++pos_;
              } else if (d == '"') {
                in_string = false;
              }
            } else if (d == '"') {
              in_string = true;
            } else if (d == '(') {
              ++depth;
            } else if (d == ')') {
              --depth;
            }
          }
          if (depth > 0) return std::unexpected(fmt::format("unterminated string at offset {}", start));
          // pos_ is already past the closing ")", hence the minus one. For "a\(1+2)" the piece
          // kept is 1+2.
          parts.emplace_back(src_.substr(from, pos_ - from - 1));
          // Opens the next literal piece even when no text follows; this keeps literals at even
          // indexes and gives parts.back() a literal to append to.
          parts.emplace_back();
          break;
        }
        default:
          return std::unexpected(fmt::format("invalid escape '\\{}' at offset {}", e, pos_ - 1));
      }
    }
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

NodePtr make(NodeKind kind, std::vector<NodePtr> kids = {}, std::string name = {}) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->kids = std::move(kids);
  n->name = std::move(name);
  return n;
}

NodePtr literal(boost::json::value v) {
  auto n = std::make_shared<Node>();
  n->kind = NodeKind::Literal;
  n->literal = std::move(v);
  return n;
}

// Thrown by the fail functions so that an error leaves the deep recursion in one step. An error
// from a nested Parser passes through the outer one unchanged.
struct ParseError {
  std::string message;
};

// Each binary operator level has its own method: pipe, comma, alternative, assignment, or_expr,
// and_expr, comparison, additive, multiplicative, then unary, postfix and term. A method reads its
// operands with a tighter level, so precedence is the order of the calls. On return, i_ stands at
// the first token the method did not use.
class Parser {
 public:
  // tokens must end with an End token. depth is the nesting already in use, above zero when an
  // interpolated part of a string is being parsed.
  explicit Parser(std::vector<Token> tokens, int depth) : toks_(std::move(tokens)), depth_(depth) {}

  // Parses a complete filter and insists that no token is left over, which is how a stray ")" or a
  // second comparison operator gets reported.
  NodePtr whole() {
    // "module {...};" carries metadata for jq's module system; a filter given alone ignores it.
    if (peek().kind == Tok::Ident && peek().text == "module") {
      ++i_;
      NodePtr meta = postfix();
      if (meta->kind == NodeKind::ArrayCons) fail_plain("Module metadata must be an object");
      if (meta->kind != NodeKind::ObjectCons && meta->kind != NodeKind::Literal) {
        fail_plain("Module metadata must be constant");
      }
      // A Literal can hold an object here because $__loc__ becomes one. Other literals, as in
      // "module 1;", are refused.
      if (meta->kind == NodeKind::Literal ? !meta->literal.is_object() : false) {
        fail_plain("Module metadata must be an object");
      }
      // The kids of an ObjectCons alternate key and value, so this loop checks both. A computed
      // key or a value such as .a is refused.
      for (std::size_t k = 0; meta->kind == NodeKind::ObjectCons && k < meta->kids.size(); ++k) {
        if (meta->kids[k]->kind != NodeKind::Literal) fail_plain("Module metadata must be constant");
      }
      expect_punct(";");
    }
    NodePtr n = pipe();
    if (peek().kind != Tok::End) fail("unexpected " + describe(peek()));
    return n;
  }

 private:
  [[noreturn]] void fail_plain(const std::string& what) { throw ParseError{what}; }

  // The offset is that of the token at i_, so call it before stepping past the token to blame.
  [[noreturn]] void fail(const std::string& what) {
    throw ParseError{fmt::format("{} at offset {}", what, peek().pos)};
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of filter";
      case Tok::String: return "string";
      case Tok::Number: return "number";
      case Tok::Field: return "'." + t.text + "'";
      case Tok::Var: return "'$" + t.text + "'";
      case Tok::Format: return "'@" + t.text + "'";
      default: return "'" + t.text + "'";
    }
  }

  // Clamped to the last token, End, so looking ahead or stepping beyond the end keeps giving End
  // and never leaves the vector.
  const Token& peek(std::size_t ahead = 0) const {
    return toks_[std::min(i_ + ahead, toks_.size() - 1)];
  }
  bool is_punct(std::string_view p, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Punct && peek(ahead).text == p;
  }
  bool is_keyword(std::string_view k) const {
    return peek().kind == Tok::Keyword && peek().text == k;
  }
  bool accept_punct(std::string_view p) {
    if (!is_punct(p)) return false;
    ++i_;
    return true;
  }
  void expect_punct(std::string_view p) {
    if (!accept_punct(p)) fail(fmt::format("expected '{}' but found {}", p, describe(peek())));
  }
  void expect_keyword(std::string_view k) {
    if (!is_keyword(k)) fail(fmt::format("expected '{}' but found {}", k, describe(peek())));
    ++i_;
  }

  // Bounds recursion so that a hostile or generated filter ends in an error and not in a stack
  // overflow. pipe, destructuring and postfix each hold one. A pair of parentheses costs two
  // levels, one in pipe and one in postfix: 99 nested pairs around a number reach exactly 200, and
  // the hundredth fails.
  struct Guard {
    explicit Guard(Parser& p) : p(p) {
      // If this throws, the destructor does not run and depth_ stays raised; that does no harm,
      // since the exception ends the whole parse.
      if (++p.depth_ > 200) p.fail("filter nested too deeply");
    }
    ~Guard() { --p.depth_; }
    Parser& p;
  };

  // pipe: def ... ; pipe | comma as $x | pipe | comma ('|' pipe)?
  NodePtr pipe() {
    Guard g(*this);
    if (is_keyword("def")) {
      NodePtr def = definition();
      // definition() leaves the function body as the first kid; the filter that follows, where the
      // function is visible, becomes the second. The node is copied and the copy extended.
      auto n = std::make_shared<Node>(*def);
      n->kids.push_back(pipe());
      return n;
    }
    NodePtr left = comma();
    if (is_keyword("as")) {
      ++i_;
      // One pattern, or alternatives separated by "?//" tried in order.
      std::vector<NodePtr> patterns{destructuring()};
      while (accept_punct("?//")) patterns.push_back(destructuring());
      expect_punct("|");
      NodePtr body = pipe();
      // A single plain variable puts its name on the Bind node, with kids {source, body}.
      // Otherwise the name is empty and the patterns follow as kids from index 2.
      if (patterns.size() == 1 && patterns[0]->kind == NodeKind::Variable) {
        return make(NodeKind::Bind, {left, body}, patterns[0]->name);
      }
      std::vector<NodePtr> kids{left, body};
      kids.insert(kids.end(), patterns.begin(), patterns.end());
      return make(NodeKind::Bind, std::move(kids));
    }
    // Recurses on the right, so a | b | c is a | (b | c). Every further stage therefore holds one
    // more Guard level.
    if (accept_punct("|")) return make(NodeKind::Pipe, {left, pipe()});
    return left;
  }

  // [$a, $b], {a: $x, $y, "k": [$z], (expr): $w}
  NodePtr destructuring() {
    Guard g(*this);
    if (peek().kind == Tok::Var) {
      auto v = make(NodeKind::Variable, {}, peek().text);
      ++i_;
      return v;
    }
    if (accept_punct("[")) {
      std::vector<NodePtr> kids;
      do {
        kids.push_back(destructuring());
      } while (accept_punct(","));
      expect_punct("]");
      return make(NodeKind::ArrayPattern, std::move(kids));
    }
    if (accept_punct("{")) {
      std::vector<NodePtr> kids;
      do {
        // The reference stays valid while i_ moves on, because toks_ is not changed after
        // construction. Other methods here rely on this too.
        const Token& t = peek();
        if (t.kind == Tok::Var) {
          ++i_;
          kids.push_back(literal(boost::json::value(t.text)));
          // "$name: pattern" binds the member and destructures it too.
          if (accept_punct(":")) {
            // A Variable with one kid both binds the name and destructures the same member: {$a:
            // [$b]} gives the key "a" and a Variable a holding the array pattern.
            kids.push_back(make(NodeKind::Variable, {destructuring()}, t.text));
          } else {
            kids.push_back(make(NodeKind::Variable, {}, t.text));
          }
          // In a do-while, continue jumps to the loop condition, so the comma after this entry is
          // still consumed.
          continue;
        }
        NodePtr key;
        if (t.kind == Tok::Ident || t.kind == Tok::Keyword) {
          ++i_;
          key = literal(boost::json::value(t.text));
        } else if (t.kind == Tok::String) {
          ++i_;
          key = string_node(t);
        } else if (accept_punct("(")) {
          key = pipe();
          expect_punct(")");
        } else {
          fail("unexpected " + describe(t) + " in a destructuring pattern");
        }
        expect_punct(":");
        kids.push_back(key);
        kids.push_back(destructuring());
      } while (accept_punct(","));
      expect_punct("}");
      // Kids alternate key and pattern: {a: $x, $y} gives "a", $x, "y", $y.
      return make(NodeKind::ObjectPattern, std::move(kids));
    }
    fail("expected a variable or a pattern after 'as'");
  }

  NodePtr definition() {
    expect_keyword("def");
    if (peek().kind != Tok::Ident && peek().kind != Tok::Keyword) fail("expected a function name");
    auto n = std::make_shared<Node>();
    n->kind = NodeKind::Definition;
    n->name = peek().text;
    ++i_;
    if (accept_punct("(")) {
      do {
        if (peek().kind == Tok::Var) {
          // The "$" is kept to tell the two kinds of parameter apart: def f($a; g) gives {"$a",
          // "g"}. An empty list, as in f(), is an error.
          n->params.push_back("$" + peek().text);
        } else if (peek().kind == Tok::Ident) {
          n->params.push_back(peek().text);
        } else {
          fail("expected a parameter name");
        }
        ++i_;
      } while (accept_punct(";"));
      expect_punct(")");
    }
    expect_punct(":");
    n->kids.push_back(pipe());
    expect_punct(";");
    return n;
  }

  // Folds to the left: 1, 2, 3 becomes (1, 2), 3.
  NodePtr comma() {
    NodePtr left = alternative();
    while (accept_punct(",")) left = make(NodeKind::Comma, {left, alternative()});
    return left;
  }

  // '//' is right-associative and binds looser than the assignments.
  NodePtr alternative() {
    NodePtr left = assignment();
    if (accept_punct("//")) return make(NodeKind::Alternative, {left, alternative()});
    return left;
  }

  NodePtr assignment() {
    NodePtr left = or_expr();
    // A token is compared by its whole text, so "=" does not match "==" and the order of this list
    // does not matter.
    for (std::string_view op : {"=", "|=", "+=", "-=", "*=", "/=", "%=", "//="}) {
      if (is_punct(op)) {
        ++i_;
        return make(NodeKind::Assign, {left, alternative()}, std::string(op));
      }
    }
    return left;
  }

  NodePtr or_expr() {
    NodePtr left = and_expr();
    while (is_keyword("or")) {
      ++i_;
      left = make(NodeKind::Or, {left, and_expr()});
    }
    return left;
  }

  NodePtr and_expr() {
    NodePtr left = comparison();
    while (is_keyword("and")) {
      ++i_;
      left = make(NodeKind::And, {left, comparison()});
    }
    return left;
  }

  // Takes at most one operator, so comparisons do not chain: in 1 < 2 < 3 the second "<" is left
  // over and whole() reports it.
  NodePtr comparison() {
    NodePtr left = additive();
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (is_punct(op)) {
        ++i_;
        return make(NodeKind::Binary, {left, additive()}, std::string(op));
      }
    }
    return left;
  }

  // The loop makes the operators left-associative: 10 - 3 - 2 is (10 - 3) - 2 = 5. Recursing on
  // the right would give 9.
  NodePtr additive() {
    NodePtr left = multiplicative();
    while (is_punct("+") || is_punct("-")) {
      std::string op = peek().text;
      ++i_;
      left = make(NodeKind::Binary, {left, multiplicative()}, op);
    }
    return left;
  }

  NodePtr multiplicative() {
    NodePtr left = unary();
    while (is_punct("*") || is_punct("/") || is_punct("%")) {
      std::string op = peek().text;
      ++i_;
      left = make(NodeKind::Binary, {left, unary()}, op);
    }
    return left;
  }

  // Binds tighter than the binary operators but looser than postfix steps: -1 + 2 is (-1) + 2, and
  // -.a[0] negates the element.
  NodePtr unary() {
    if (accept_punct("-")) return make(NodeKind::Negate, {unary()});
    return postfix();
  }

  // Applies suffixes to a term from left to right, each wrapping the node so far.
  NodePtr postfix() {
    Guard g(*this);
    NodePtr n = term();
    // Whether n is an index or iteration just applied to the term: a `?` after it makes that step
    // optional; after anything else `?` is `try`.
    bool step = false;
    while (true) {
      if (peek().kind == Tok::Field) {
        n = make(NodeKind::Field, {n}, peek().text);
        ++i_;
        step = true;
      } else if (is_punct(".") && peek(1).kind == Tok::String) {
        // The string token must be read before the second step forward, since peek() follows i_.
        ++i_;
        n = make(NodeKind::Index, {n, string_node(peek())});
        ++i_;
        step = true;
      } else if (is_punct(".") && is_punct("[", 1)) {
        // Drops the dot, so .a.[0] builds the same tree as .a[0]; the next turn of the loop
        // handles the bracket.
        ++i_;
      } else if (is_punct("[")) {
        n = bracket(n);
        step = true;
      } else if (accept_punct("?")) {
        // In .a.b? the field b was applied by this loop, so its node is copied with the optional
        // flag set. In .a? or (.a.b)? the whole thing came from term(), step is still false, and
        // an Optional node wraps it.
        if (step) {
          auto optional = std::make_shared<Node>(*n);
          optional->optional = true;
          n = optional;
        } else {
          n = make(NodeKind::Optional, {n});
        }
        // Cleared so that a second "?" wraps the node in Optional and does not set the same flag
        // again.
        step = false;
      } else {
        return n;
      }
    }
  }

  // After a term: [] [e] [e:] [:e] [e:e]
  NodePtr bracket(NodePtr target) {
    expect_punct("[");
    if (accept_punct("]")) return make(NodeKind::Iterate, {target});
    if (accept_punct(":")) {
      NodePtr to = pipe();
      expect_punct("]");
      return make(NodeKind::Slice, {target, literal(nullptr), to});
    }
    NodePtr index = pipe();
    if (accept_punct(":")) {
      NodePtr to = is_punct("]") ? literal(nullptr) : pipe();
      expect_punct("]");
      return make(NodeKind::Slice, {target, index, to});
    }
    expect_punct("]");
    return make(NodeKind::Index, {target, index});
  }

  // A string without interpolation or format becomes a plain Literal, which the constant check on
  // module metadata depends on. Anything else becomes Interpolated, with the format as its name,
  // so @base64 "x" is Interpolated although it has just one part.
  NodePtr string_node(const Token& t, std::string format = {}) {
    if (t.parts.size() == 1 && format.empty()) return literal(boost::json::value(t.parts[0]));
    auto n = std::make_shared<Node>();
    n->kind = NodeKind::Interpolated;
    n->name = std::move(format);
    for (std::size_t k = 0; k < t.parts.size(); ++k) {
      if (k % 2 == 0) {
        n->kids.push_back(literal(boost::json::value(t.parts[k])));
      } else {
        auto inner = Lexer(t.parts[k]).run();
        if (!inner) fail(inner.error());
        // Passing depth_ on makes nested strings count towards the same limit; starting at zero
        // would let interpolation nest without bound. The part must be a complete filter, so an
        // empty \() is an error.
        n->kids.push_back(Parser(std::move(*inner), depth_).whole());
      }
    }
    return n;
  }

  NodePtr term() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Number: {
        ++i_;
        return literal(t.number);
      }
      case Tok::String: {
        ++i_;
        return string_node(t);
      }
      case Tok::Format: {
        std::string name = t.text;
        ++i_;
        // A format directly before a string applies to that string; standing alone, it becomes a
        // Format node.
        if (peek().kind == Tok::String) {
          const Token& s = peek();
          ++i_;
          return string_node(s, name);
        }
        return make(NodeKind::Format, {}, name);
      }
      case Tok::Field: {
        ++i_;
        return make(NodeKind::Field, {make(NodeKind::Identity)}, t.text);
      }
      case Tok::Var: {
        ++i_;
        // Replaced at parse time by the line on which this token starts, so no variable lookup
        // remains for it.
        if (t.text == "__loc__") {
          return literal(boost::json::object{{"file", "<top-level>"},
                                             {"line", static_cast<std::int64_t>(t.line)}});
        }
        return make(NodeKind::Variable, {}, t.text);
      }
      case Tok::Keyword: return keyword_term();
      case Tok::Ident: return call();
      case Tok::Punct: break;
      case Tok::End: fail("unexpected end of filter");
    }
    if (accept_punct("..")) return make(NodeKind::RecurseAll);
    if (is_punct(".")) {
      ++i_;
      if (peek().kind == Tok::String) {
        const Token& s = peek();
        ++i_;
        return make(NodeKind::Index, {make(NodeKind::Identity), string_node(s)});
      }
      if (is_punct("[")) return bracket(make(NodeKind::Identity));
      return make(NodeKind::Identity);
    }
    if (accept_punct("(")) {
      NodePtr inner = pipe();
      expect_punct(")");
      // Parentheses leave no node behind; the grouping survives only in the shape of the tree.
      return inner;
    }
    if (accept_punct("[")) {
      // An empty array is an ArrayCons without kids.
      if (accept_punct("]")) return make(NodeKind::ArrayCons);
      NodePtr inner = pipe();
      expect_punct("]");
      return make(NodeKind::ArrayCons, {inner});
    }
    if (accept_punct("{")) return object();
    fail("unexpected " + describe(t));
  }

  // Called with the "{" already consumed. The kids of the result alternate key and value.
  NodePtr object() {
    std::vector<NodePtr> kids;
    if (accept_punct("}")) return make(NodeKind::ObjectCons);
    do {
      NodePtr key;
      NodePtr value;
      const Token& t = peek();
      if (t.kind == Tok::Var && t.text == "__loc__") {
        ++i_;
        key = literal(boost::json::value(t.text));
        value = literal(boost::json::object{{"file", "<top-level>"},
                                            {"line", static_cast<std::int64_t>(t.line)}});
      } else if (t.kind == Tok::Var && peek(1).kind == Tok::Punct && peek(1).text == ":") {
        // "{$k: v}": the key is the variable's value.
        ++i_;
        key = make(NodeKind::Variable, {}, t.text);
      } else if (t.kind == Tok::Var) {
        ++i_;
        key = literal(boost::json::value(t.text));
        value = make(NodeKind::Variable, {}, t.text);
      } else if (t.kind == Tok::Ident || t.kind == Tok::Keyword) {
        ++i_;
        key = literal(boost::json::value(t.text));
      } else if (t.kind == Tok::String) {
        ++i_;
        key = string_node(t);
      } else if (t.kind == Tok::Format && peek(1).kind == Tok::String) {
        key = term();
      } else if (accept_punct("(")) {
        key = pipe();
        expect_punct(")");
      } else if (t.kind == Tok::Number) {
        fail("object keys must be strings");
      } else {
        fail("unexpected " + describe(t));
      }
      if (!value) {
        if (accept_punct(":")) {
          value = object_value();
        } else {
          // Shorthand without a value: {a} means {a: .a}. The same key node serves as key and as
          // index.
          value = make(NodeKind::Index, {make(NodeKind::Identity), key});
        }
      }
      kids.push_back(key);
      kids.push_back(value);
    } while (accept_punct(","));
    expect_punct("}");
    return make(NodeKind::ObjectCons, std::move(kids));
  }

  // An object value: alternatives of postfix terms joined by '|' are not allowed without
  // parentheses, as in jq; '//' and arithmetic are.
  NodePtr object_value() {
    NodePtr left = alternative_no_comma();
    while (accept_punct("|")) left = make(NodeKind::Pipe, {left, alternative_no_comma()});
    return left;
  }
  // Stops before a comma, so in {a: 1, b: 2} the comma after 1 is left for object() to start the
  // next pair.
  NodePtr alternative_no_comma() { return alternative(); }

  NodePtr keyword_term() {
    const Token& t = peek();
    if (t.text == "if") {
      ++i_;
      // Kids are condition and branch pairs followed by the else branch, so their count is odd: if
      // a then b elif c then d end gives a, b, c, d and the identity.
      std::vector<NodePtr> kids;
      kids.push_back(pipe());
      expect_keyword("then");
      kids.push_back(pipe());
      while (is_keyword("elif")) {
        ++i_;
        kids.push_back(pipe());
        expect_keyword("then");
        kids.push_back(pipe());
      }
      if (is_keyword("else")) {
        ++i_;
        kids.push_back(pipe());
      } else {
        // Without an else, the input passes through unchanged.
        kids.push_back(make(NodeKind::Identity));
      }
      expect_keyword("end");
      return make(NodeKind::If, std::move(kids));
    }
    if (t.text == "try") {
      ++i_;
      // The body is only a postfix term, so try f // 1 is (try f) // 1; a longer body needs
      // parentheses.
      NodePtr body = postfix_body();
      if (is_keyword("catch")) {
        ++i_;
        return make(NodeKind::Try, {body, postfix_body()});
      }
      return make(NodeKind::Try, {body});
    }
    if (t.text == "reduce" || t.text == "foreach") {
      const bool is_reduce = t.text == "reduce";
      ++i_;
      // postfix() stops before "as", while pipe() would take "as" for a binding of its own.
      NodePtr source = postfix();
      expect_keyword("as");
      std::vector<NodePtr> patterns{destructuring()};
      while (accept_punct("?//")) patterns.push_back(destructuring());
      std::string var;
      // The plain case, as $x, goes into the node's name and leaves patterns empty. Unlike Bind,
      // the loop keeps its patterns in their own field, apart from the kids.
      if (patterns.size() == 1 && patterns[0]->kind == NodeKind::Variable && patterns[0]->kids.empty()) {
        var = patterns[0]->name;
        patterns.clear();
      }
      expect_punct("(");
      std::vector<NodePtr> kids{source, pipe()};
      expect_punct(";");
      kids.push_back(pipe());
      // Kids are source, start, update and, for foreach, an optional extract. is_reduce is tested
      // first so that a third clause in a reduce leaves its ";" unread and fails on the missing
      // ")".
      if (!is_reduce && accept_punct(";")) kids.push_back(pipe());
      expect_punct(")");
      auto loop = std::make_shared<Node>();
      loop->kind = is_reduce ? NodeKind::Reduce : NodeKind::Foreach;
      loop->kids = std::move(kids);
      loop->name = std::move(var);
      loop->patterns = std::move(patterns);
      return loop;
    }
    if (t.text == "label") {
      ++i_;
      if (peek().kind != Tok::Var) fail("expected a variable after 'label'");
      std::string name = peek().text;
      ++i_;
      expect_punct("|");
      // The body runs as far as a pipe can, so the label covers everything after its "|" up to the
      // enclosing bracket or the end.
      return make(NodeKind::Label, {pipe()}, std::move(name));
    }
    if (t.text == "def") {
      NodePtr def = definition();
      auto n = std::make_shared<Node>(*def);
      // Reached when a definition stands where a term is expected, as in 1 + def f: 2; f. What
      // follows the definition is read as a full pipe.
      n->kids.push_back(pipe());
      return n;
    }
    fail("unexpected " + describe(t));
  }

  NodePtr postfix_body() {
    if (accept_punct("-")) return make(NodeKind::Negate, {postfix_body()});
    return postfix();
  }

  NodePtr call() {
    std::string name = peek().text;
    ++i_;
    // Not a keyword, so "break" without a variable after it is an ordinary call of that name.
    if (name == "break" && peek().kind == Tok::Var) {
      std::string label = peek().text;
      ++i_;
      return make(NodeKind::Break, {}, std::move(label));
    }
    std::vector<NodePtr> args;
    if (accept_punct("(")) {
      do {
        // Arguments are separated by ";" and each is a full pipe, so f(1, 2; 3) has two arguments,
        // the first with two outputs. f() is an error, as a pipe cannot be empty.
        args.push_back(pipe());
      } while (accept_punct(";"));
      expect_punct(")");
    }
    return make(NodeKind::Call, std::move(args), std::move(name));
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// Gives the tree, or the message of the first error met. The whole text is lexed before parsing
// starts, so a bad character near the end is reported ahead of a syntax error near the beginning.
std::expected<NodePtr, std::string> parse_filter_text(std::string_view text) {
  auto tokens = Lexer(text).run();
  if (!tokens) return std::unexpected(tokens.error());
  // An empty filter passes its input on.
  if (tokens->size() == 1) return make(NodeKind::Identity);
  try {
    return Parser(std::move(*tokens), 0).whole();
  } catch (const ParseError& e) {
    return std::unexpected(e.message);
  }
}

}  // namespace corvane::jq
