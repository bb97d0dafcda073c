#include "transforms/jsonpath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/unicode_text.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms::jsonpath {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct LogicalExpr;
struct FuncCall;

enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge };
enum class Func { Length, Count, Match, Search, Value };
enum class FuncType { Value, Logical, Nodes };

struct Selector {
  enum class Kind { Name, Wildcard, Index, Slice, Filter } kind = Kind::Name;
  std::string name;
  std::int64_t index = 0;
  std::optional<std::int64_t> start, end, step;
  std::shared_ptr<const LogicalExpr> filter;
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

}  // namespace corvane::transforms::jsonpath

namespace corvane::transforms::jsonpath {

struct QueryAst {
  bool relative = false;
  std::vector<Segment> segments;
  bool singular() const {
    for (const auto& s : segments) {
      if (s.descendant || s.selectors.size() != 1) return false;
      auto k = s.selectors[0].kind;
      if (k != Selector::Kind::Name && k != Selector::Kind::Index) return false;
    }
    return true;
  }
};

// An argument of a function, or one side of a comparison.
struct Operand {
  enum class Kind { Literal, Query, Call } kind = Kind::Literal;
  json::value literal;
  std::shared_ptr<const QueryAst> query;
  std::shared_ptr<const FuncCall> call;
};

struct FuncCall {
  Func func = Func::Length;
  std::vector<Operand> args;
};

struct LogicalExpr {
  enum class Kind { Or, And, Not, Compare, Exists, Call } kind = Kind::Exists;
  std::vector<std::shared_ptr<const LogicalExpr>> children;
  CmpOp op = CmpOp::Eq;
  Operand lhs, rhs;
  std::shared_ptr<const QueryAst> query;
  std::shared_ptr<const FuncCall> call;
};

namespace {

FuncType result_type(Func f) {
  switch (f) {
    case Func::Length: case Func::Count: case Func::Value: return FuncType::Value;
    case Func::Match: case Func::Search: return FuncType::Logical;
  }
  return FuncType::Value;
}

constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

// ---------------------------------------------------------------------------------------------
// Parser

struct ParseError {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<std::shared_ptr<const QueryAst>, std::string> parse_root() {
    try {
      if (!text::is_valid_utf8(s_)) fail_at("the query is not valid UTF-8");
      if (peek() != '$') fail_at("a query must begin with '$'");
      ++pos_;
      auto q = parse_segments(false);
      if (pos_ != s_.size()) fail_at(fmt::format("unexpected character '{}'", s_[pos_]));
      return q;
    } catch (const ParseError& e) {
      return std::unexpected(e.message);
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;

  [[noreturn]] void fail_at(const std::string& what) {
    throw ParseError{fmt::format("{} at position {}", what, pos_)};
  }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= s_.size(); }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_blank() {
    while (!at_end() && blank(s_[pos_])) ++pos_;
  }
  void expect(char c) {
    if (peek() != c) {
      if (at_end()) fail_at(fmt::format("expected '{}' but the query ended", c));
      fail_at(fmt::format("expected '{}' but found '{}'", c, peek()));
    }
    ++pos_;
  }
  static bool name_first(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool name_char(unsigned char c) { return name_first(c) || (c >= '0' && c <= '9'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > 64) p.fail_at("the query nests too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  std::shared_ptr<const QueryAst> parse_segments(bool relative) {
    auto q = std::make_shared<QueryAst>();
    q->relative = relative;
    for (;;) {
      std::size_t save = pos_;
      skip_blank();
      char c = peek();
      if (c == '[') {
        q->segments.push_back(Segment{false, parse_bracketed()});
      } else if (c == '.' && peek(1) == '.') {
        pos_ += 2;
        Segment seg{true, {}};
        if (peek() == '[') {
          seg.selectors = parse_bracketed();
        } else if (peek() == '*') {
          ++pos_;
          seg.selectors.push_back(Selector{Selector::Kind::Wildcard});
        } else if (name_first(static_cast<unsigned char>(peek()))) {
          seg.selectors.push_back(name_selector(parse_shorthand()));
        } else {
          fail_at("expected a selector after '..'");
        }
        q->segments.push_back(std::move(seg));
      } else if (c == '.') {
        ++pos_;
        Segment seg{false, {}};
        if (peek() == '*') {
          ++pos_;
          seg.selectors.push_back(Selector{Selector::Kind::Wildcard});
        } else if (name_first(static_cast<unsigned char>(peek()))) {
          seg.selectors.push_back(name_selector(parse_shorthand()));
        } else {
          fail_at("expected a member name or '*' after '.'");
        }
        q->segments.push_back(std::move(seg));
      } else {
        pos_ = save;
        return q;
      }
    }
  }

  static Selector name_selector(std::string name) {
    Selector s;
    s.kind = Selector::Kind::Name;
    s.name = std::move(name);
    return s;
  }

  std::string parse_shorthand() {
    std::size_t b = pos_;
    while (!at_end() && name_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }

  std::vector<Selector> parse_bracketed() {
    DepthGuard guard(*this);
    expect('[');
    std::vector<Selector> out;
    for (;;) {
      skip_blank();
      out.push_back(parse_selector());
      skip_blank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return out;
    }
  }

  Selector parse_selector() {
    char c = peek();
    if (c == '\'' || c == '"') return name_selector(parse_string());
    if (c == '*') {
      ++pos_;
      return Selector{Selector::Kind::Wildcard};
    }
    if (c == '?') {
      ++pos_;
      skip_blank();
      Selector s;
      s.kind = Selector::Kind::Filter;
      s.filter = parse_or();
      return s;
    }
    if (c == ':' || c == '-' || digit(c)) {
      std::optional<std::int64_t> first;
      if (c != ':') first = parse_int();
      skip_blank();
      if (peek() != ':') {
        Selector s;
        s.kind = Selector::Kind::Index;
        s.index = *first;
        return s;
      }
      Selector s;
      s.kind = Selector::Kind::Slice;
      s.start = first;
      ++pos_;
      skip_blank();
      if (peek() == '-' || digit(peek())) {
        s.end = parse_int();
        skip_blank();
      }
      if (peek() == ':') {
        ++pos_;
        skip_blank();
        if (peek() == '-' || digit(peek())) s.step = parse_int();
      }
      return s;
    }
    if (at_end()) fail_at("expected a selector but the query ended");
    fail_at(fmt::format("unexpected character '{}' in a selector", c));
  }

  std::int64_t parse_int() {
    std::size_t b = pos_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++pos_;
    }
    if (!digit(peek())) fail_at("expected a digit");
    if (peek() == '0' && (neg || digit(peek(1)))) fail_at("an integer may not have a leading zero");
    std::int64_t v = 0;
    while (digit(peek())) {
      v = v * 10 + (s_[pos_] - '0');
      if (v > kMaxSafe) {
        pos_ = b;
        fail_at("an integer is out of the range -(2^53-1) to 2^53-1");
      }
      ++pos_;
    }
    return neg ? -v : v;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned parse_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(peek());
      if (h < 0) fail_at("expected four hexadecimal digits after \\u");
      v = v * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return v;
  }

  std::string parse_string() {
    char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail_at("unterminated string literal");
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail_at("a control character in a string literal");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      char e = peek();
      ++pos_;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case '\'':
        case '"':
          if (e != quote) {
            --pos_;
            fail_at("invalid escape in a string literal");
          }
          out.push_back(e);
          break;
        case 'u': {
          unsigned cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("a lone low surrogate in a string literal");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\' || peek(1) != 'u') fail_at("a high surrogate without its low half");
            pos_ += 2;
            unsigned lo = parse_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at("a high surrogate without its low half");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --pos_;
          fail_at("invalid escape in a string literal");
      }
    }
  }

  // logical-or-expr = logical-and-expr *("||" logical-and-expr)
  std::shared_ptr<const LogicalExpr> parse_or() {
    DepthGuard guard(*this);
    auto first = parse_and();
    skip_blank();
    if (!(peek() == '|' && peek(1) == '|')) return first;
    auto e = std::make_shared<LogicalExpr>();
    e->kind = LogicalExpr::Kind::Or;
    e->children.push_back(std::move(first));
    while (peek() == '|' && peek(1) == '|') {
      pos_ += 2;
      skip_blank();
      e->children.push_back(parse_and());
      skip_blank();
    }
    return e;
  }

  std::shared_ptr<const LogicalExpr> parse_and() {
    auto first = parse_basic();
    skip_blank();
    if (!(peek() == '&' && peek(1) == '&')) return first;
    auto e = std::make_shared<LogicalExpr>();
    e->kind = LogicalExpr::Kind::And;
    e->children.push_back(std::move(first));
    while (peek() == '&' && peek(1) == '&') {
      pos_ += 2;
      skip_blank();
      e->children.push_back(parse_basic());
      skip_blank();
    }
    return e;
  }

  std::optional<CmpOp> peek_op() {
    char a = peek(), b = peek(1);
    if (a == '=' && b == '=') return pos_ += 2, CmpOp::Eq;
    if (a == '!' && b == '=') return pos_ += 2, CmpOp::Ne;
    if (a == '<' && b == '=') return pos_ += 2, CmpOp::Le;
    if (a == '>' && b == '=') return pos_ += 2, CmpOp::Ge;
    if (a == '<') return pos_ += 1, CmpOp::Lt;
    if (a == '>') return pos_ += 1, CmpOp::Gt;
    return std::nullopt;
  }

  static std::shared_ptr<LogicalExpr> negate(std::shared_ptr<const LogicalExpr> inner) {
    auto e = std::make_shared<LogicalExpr>();
    e->kind = LogicalExpr::Kind::Not;
    e->children.push_back(std::move(inner));
    return e;
  }

  bool function_ahead() const {
    std::size_t i = pos_;
    if (i >= s_.size() || !(s_[i] >= 'a' && s_[i] <= 'z')) return false;
    while (i < s_.size() &&
           ((s_[i] >= 'a' && s_[i] <= 'z') || s_[i] == '_' || digit(s_[i])))
      ++i;
    return i < s_.size() && s_[i] == '(';
  }

  std::shared_ptr<const LogicalExpr> parse_basic() {
    if (peek() == '!') {
      ++pos_;
      skip_blank();
      if (peek() == '(') return negate(parse_paren());
      auto test = parse_test_only();
      return negate(std::move(test));
    }
    if (peek() == '(') return parse_paren();
    std::size_t start = pos_;
    Operand lhs = parse_operand();
    skip_blank();
    auto op = peek_op();
    if (!op) {
      // A test expression: a query (existence) or a function of logical or nodes type.
      if (lhs.kind == Operand::Kind::Query) {
        auto e = std::make_shared<LogicalExpr>();
        e->kind = LogicalExpr::Kind::Exists;
        e->query = lhs.query;
        return e;
      }
      if (lhs.kind == Operand::Kind::Call) {
        if (result_type(lhs.call->func) == FuncType::Value) {
          pos_ = start;
          fail_at("a function of value type cannot be used as a test");
        }
        auto e = std::make_shared<LogicalExpr>();
        e->kind = LogicalExpr::Kind::Call;
        e->call = lhs.call;
        return e;
      }
      pos_ = start;
      fail_at("a literal must be compared with something");
    }
    skip_blank();
    std::size_t rstart = pos_;
    Operand rhs = parse_operand();
    check_comparable(lhs, start);
    check_comparable(rhs, rstart);
    auto e = std::make_shared<LogicalExpr>();
    e->kind = LogicalExpr::Kind::Compare;
    e->op = *op;
    e->lhs = std::move(lhs);
    e->rhs = std::move(rhs);
    return e;
  }

  void check_comparable(const Operand& o, std::size_t at) {
    if (o.kind == Operand::Kind::Query && !o.query->singular()) {
      pos_ = at;
      fail_at("only a singular query can be compared");
    }
    if (o.kind == Operand::Kind::Call && result_type(o.call->func) != FuncType::Value) {
      pos_ = at;
      fail_at("only a function of value type can be compared");
    }
  }

  std::shared_ptr<const LogicalExpr> parse_test_only() {
    std::size_t start = pos_;
    Operand o = parse_operand();
    if (o.kind == Operand::Kind::Query) {
      auto e = std::make_shared<LogicalExpr>();
      e->kind = LogicalExpr::Kind::Exists;
      e->query = o.query;
      return e;
    }
    if (o.kind == Operand::Kind::Call && result_type(o.call->func) != FuncType::Value) {
      auto e = std::make_shared<LogicalExpr>();
      e->kind = LogicalExpr::Kind::Call;
      e->call = o.call;
      return e;
    }
    pos_ = start;
    fail_at("'!' must be followed by a query, a logical function or a parenthesised expression");
  }

  std::shared_ptr<const LogicalExpr> parse_paren() {
    expect('(');
    skip_blank();
    auto inner = parse_or();
    skip_blank();
    expect(')');
    return inner;
  }

  Operand parse_operand() {
    DepthGuard guard(*this);
    Operand o;
    char c = peek();
    if (c == '@' || c == '$') {
      ++pos_;
      o.kind = Operand::Kind::Query;
      o.query = parse_segments(c == '@');
      return o;
    }
    if (c == '\'' || c == '"') {
      o.literal = json::value(parse_string());
      return o;
    }
    if (c == '-' || digit(c)) {
      o.literal = parse_number();
      return o;
    }
    for (auto [word, value] : {std::pair<std::string_view, json::value>{"true", true},
                               {"false", false},
                               {"null", nullptr}}) {
      if (s_.substr(pos_, word.size()) == word && !function_ahead()) {
        pos_ += word.size();
        o.literal = value;
        return o;
      }
    }
    if (function_ahead()) {
      o.kind = Operand::Kind::Call;
      o.call = parse_call();
      return o;
    }
    if (at_end()) fail_at("expected an expression but the query ended");
    fail_at(fmt::format("unexpected character '{}' in a filter", c));
  }

  json::value parse_number() {
    std::size_t b = pos_;
    if (peek() == '-') ++pos_;
    if (!digit(peek())) fail_at("expected a digit");
    if (peek() == '0' && digit(peek(1))) fail_at("a number may not have a leading zero");
    while (digit(peek())) ++pos_;
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (!digit(peek())) fail_at("expected a digit after the decimal point");
      while (digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit(peek())) fail_at("expected a digit in the exponent");
      while (digit(peek())) ++pos_;
    }
    std::string text(s_.substr(b, pos_ - b));
    if (!is_float) {
      errno = 0;
      char* endp = nullptr;
      long long v = std::strtoll(text.c_str(), &endp, 10);
      if (errno == 0) return json::value(static_cast<std::int64_t>(v));
    }
    return json::value(std::strtod(text.c_str(), nullptr));
  }

  std::shared_ptr<const FuncCall> parse_call() {
    std::size_t start = pos_;
    std::size_t b = pos_;
    while (peek() != '(') ++pos_;
    std::string_view name = s_.substr(b, pos_ - b);
    auto call = std::make_shared<FuncCall>();
    std::vector<FuncType> params;
    if (name == "length") {
      call->func = Func::Length;
      params = {FuncType::Value};
    } else if (name == "count") {
      call->func = Func::Count;
      params = {FuncType::Nodes};
    } else if (name == "match") {
      call->func = Func::Match;
      params = {FuncType::Value, FuncType::Value};
    } else if (name == "search") {
      call->func = Func::Search;
      params = {FuncType::Value, FuncType::Value};
    } else if (name == "value") {
      call->func = Func::Value;
      params = {FuncType::Nodes};
    } else {
      pos_ = start;
      fail_at(fmt::format("unknown function '{}'", name));
    }
    expect('(');
    skip_blank();
    if (peek() != ')') {
      for (;;) {
        std::size_t at = pos_;
        Operand arg = parse_operand();
        std::size_t i = call->args.size();
        if (i < params.size()) check_argument(arg, params[i], name, at);
        call->args.push_back(std::move(arg));
        skip_blank();
        if (peek() == ',') {
          ++pos_;
          skip_blank();
          continue;
        }
        break;
      }
    }
    expect(')');
    if (call->args.size() != params.size()) {
      pos_ = start;
      fail_at(fmt::format("function '{}' takes {} argument(s)", name, params.size()));
    }
    return call;
  }

  void check_argument(const Operand& arg, FuncType param, std::string_view name, std::size_t at) {
    bool ok = false;
    if (param == FuncType::Value) {
      ok = arg.kind == Operand::Kind::Literal ||
           (arg.kind == Operand::Kind::Query && arg.query->singular()) ||
           (arg.kind == Operand::Kind::Call && result_type(arg.call->func) == FuncType::Value);
    } else if (param == FuncType::Nodes) {
      ok = arg.kind == Operand::Kind::Query;
    }
    if (!ok) {
      pos_ = at;
      fail_at(fmt::format("an argument of '{}' has the wrong type", name));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Evaluation

// A value of the filter language: nothing, or a JSON value (borrowed from the document or owned).
struct EvalValue {
  bool nothing = true;
  const json::value* borrowed = nullptr;
  json::value owned;
  const json::value& get() const { return borrowed != nullptr ? *borrowed : owned; }
  static EvalValue of(const json::value* v) {
    EvalValue e;
    e.nothing = false;
    e.borrowed = v;
    return e;
  }
  static EvalValue own(json::value v) {
    EvalValue e;
    e.nothing = false;
    e.owned = std::move(v);
    return e;
  }
};

bool is_number(const json::value& v) { return v.is_number(); }

// -1, 0, 1; numbers compare by value across their kinds.
int compare_numbers(const json::value& a, const json::value& b) {
  if (!a.is_double() && !b.is_double()) {
    if (a.is_int64() && b.is_int64()) {
      auto x = a.get_int64(), y = b.get_int64();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_uint64() && b.is_uint64()) {
      auto x = a.get_uint64(), y = b.get_uint64();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // One signed and one unsigned: a negative signed is the smaller.
    if (a.is_int64()) {
      if (a.get_int64() < 0) return -1;
      auto x = static_cast<std::uint64_t>(a.get_int64()), y = b.get_uint64();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (b.get_int64() < 0) return 1;
    auto x = a.get_uint64(), y = static_cast<std::uint64_t>(b.get_int64());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = a.to_number<double>(), y = b.to_number<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool deep_equal(const json::value& a, const json::value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!deep_equal(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        auto it = y.find(m.key());
        if (it == y.end() || !deep_equal(m.value(), it->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool equal_values(const EvalValue& a, const EvalValue& b) {
  if (a.nothing || b.nothing) return a.nothing && b.nothing;
  return deep_equal(a.get(), b.get());
}

bool less_values(const EvalValue& a, const EvalValue& b) {
  if (a.nothing || b.nothing) return false;
  const auto& x = a.get();
  const auto& y = b.get();
  if (is_number(x) && is_number(y)) return compare_numbers(x, y) < 0;
  if (x.is_string() && y.is_string()) {
    std::string_view l = x.get_string(), r = y.get_string();
    return l < r;  // byte order of UTF-8 is code point order
  }
  return false;
}

// I-Regexp to RE2: a "." outside a class matches any character but line feed and carriage return.
std::string iregexp_to_re2(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(c);
      out.push_back(pattern[++i]);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
    } else if (c == '[') {
      in_class = true;
      out.push_back(c);
    } else if (c == '.') {
      out += "[^\\n\\r]";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool regex_test(const EvalValue& subject, const EvalValue& pattern, bool whole) {
  if (subject.nothing || pattern.nothing) return false;
  if (!subject.get().is_string() || !pattern.get().is_string()) return false;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  RE2 re(iregexp_to_re2(pattern.get().get_string()), options);
  if (!re.ok()) return false;
  std::string_view text = subject.get().get_string();
  return whole ? RE2::FullMatch(text, re) : RE2::PartialMatch(text, re);
}

class Evaluator {
 public:
  explicit Evaluator(const json::value& root) : root_(root) {}

  std::vector<Node> run(const QueryAst& q, const Node& start) const {
    std::vector<Node> current{start};
    for (const auto& seg : q.segments) {
      std::vector<Node> next;
      for (const auto& n : current) {
        if (seg.descendant) {
          descend(seg, n, next);
        } else {
          for (const auto& sel : seg.selectors) select(sel, n, next);
        }
      }
      current = std::move(next);
    }
    return current;
  }

 private:
  const json::value& root_;

  void descend(const Segment& seg, const Node& n, std::vector<Node>& out) const {
    for (const auto& sel : seg.selectors) select(sel, n, out);
    if (n.value->is_array()) {
      const auto& a = n.value->get_array();
      for (std::size_t i = 0; i < a.size(); ++i)
        descend(seg, Node{n.pointer + "/" + std::to_string(i), &a[i]}, out);
    } else if (n.value->is_object()) {
      for (const auto& m : n.value->get_object())
        descend(seg, Node{n.pointer + "/" + escape_token(m.key()), &m.value()}, out);
    }
  }

  void select(const Selector& sel, const Node& n, std::vector<Node>& out) const {
    const json::value& v = *n.value;
    switch (sel.kind) {
      case Selector::Kind::Name:
        if (v.is_object()) {
          if (auto* p = v.get_object().if_contains(sel.name))
            out.push_back(Node{n.pointer + "/" + escape_token(sel.name), p});
        }
        return;
      case Selector::Kind::Wildcard:
      case Selector::Kind::Filter:
        if (v.is_array()) {
          const auto& a = v.get_array();
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (sel.kind == Selector::Kind::Filter && !truthy(*sel.filter, a[i])) continue;
            out.push_back(Node{n.pointer + "/" + std::to_string(i), &a[i]});
          }
        } else if (v.is_object()) {
          for (const auto& m : v.get_object()) {
            if (sel.kind == Selector::Kind::Filter && !truthy(*sel.filter, m.value())) continue;
            out.push_back(Node{n.pointer + "/" + escape_token(m.key()), &m.value()});
          }
        }
        return;
      case Selector::Kind::Index:
        if (v.is_array()) {
          auto len = static_cast<std::int64_t>(v.get_array().size());
          std::int64_t i = sel.index < 0 ? len + sel.index : sel.index;
          if (i >= 0 && i < len)
            out.push_back(Node{n.pointer + "/" + std::to_string(i),
                               &v.get_array()[static_cast<std::size_t>(i)]});
        }
        return;
      case Selector::Kind::Slice: {
        if (!v.is_array()) return;
        const auto& a = v.get_array();
        auto len = static_cast<std::int64_t>(a.size());
        std::int64_t step = sel.step.value_or(1);
        if (step == 0) return;
        auto norm = [len](std::int64_t i) { return i >= 0 ? i : len + i; };
        auto emit = [&](std::int64_t i) {
          out.push_back(Node{n.pointer + "/" + std::to_string(i), &a[static_cast<std::size_t>(i)]});
        };
        if (step > 0) {
          std::int64_t s = sel.start ? norm(*sel.start) : 0;
          std::int64_t e = sel.end ? norm(*sel.end) : len;
          std::int64_t lower = std::min(std::max(s, std::int64_t{0}), len);
          std::int64_t upper = std::min(std::max(e, std::int64_t{0}), len);
          for (std::int64_t i = lower; i < upper; i += step) emit(i);
        } else {
          std::int64_t s = sel.start ? norm(*sel.start) : len - 1;
          std::int64_t e = sel.end ? norm(*sel.end) : -len - 1;
          std::int64_t upper = std::min(std::max(s, std::int64_t{-1}), len - 1);
          std::int64_t lower = std::min(std::max(e, std::int64_t{-1}), len - 1);
          for (std::int64_t i = upper; lower < i; i += step) emit(i);
        }
        return;
      }
    }
  }

  std::vector<Node> nodes_of(const QueryAst& q, const json::value& current) const {
    return run(q, q.relative ? Node{"", &current} : Node{"", &root_});
  }

  EvalValue value_of(const Operand& o, const json::value& current) const {
    switch (o.kind) {
      case Operand::Kind::Literal: return EvalValue::of(&o.literal);
      case Operand::Kind::Query: {
        auto nodes = nodes_of(*o.query, current);
        if (nodes.size() == 1) return EvalValue::of(nodes[0].value);
        return EvalValue{};
      }
      case Operand::Kind::Call: return call_value(*o.call, current);
    }
    return EvalValue{};
  }

  EvalValue call_value(const FuncCall& c, const json::value& current) const {
    switch (c.func) {
      case Func::Length: {
        EvalValue arg = value_of(c.args[0], current);
        if (arg.nothing) return EvalValue{};
        const auto& v = arg.get();
        if (v.is_string()) {
          std::string_view s = v.get_string();
          std::int64_t count = 0;
          for (unsigned char ch : s)
            if ((ch & 0xC0) != 0x80) ++count;
          return EvalValue::own(count);
        }
        if (v.is_array()) return EvalValue::own(static_cast<std::int64_t>(v.get_array().size()));
        if (v.is_object()) return EvalValue::own(static_cast<std::int64_t>(v.get_object().size()));
        return EvalValue{};
      }
      case Func::Count:
        return EvalValue::own(
            static_cast<std::int64_t>(nodes_of(*c.args[0].query, current).size()));
      case Func::Value: {
        auto nodes = nodes_of(*c.args[0].query, current);
        if (nodes.size() == 1) return EvalValue::of(nodes[0].value);
        return EvalValue{};
      }
      case Func::Match:
      case Func::Search: return EvalValue{};
    }
    return EvalValue{};
  }

  bool call_logical(const FuncCall& c, const json::value& current) const {
    EvalValue subject = value_of(c.args[0], current);
    EvalValue pattern = value_of(c.args[1], current);
    return regex_test(subject, pattern, c.func == Func::Match);
  }

  bool truthy(const LogicalExpr& e, const json::value& current) const {
    switch (e.kind) {
      case LogicalExpr::Kind::Or:
        for (const auto& c : e.children)
          if (truthy(*c, current)) return true;
        return false;
      case LogicalExpr::Kind::And:
        for (const auto& c : e.children)
          if (!truthy(*c, current)) return false;
        return true;
      case LogicalExpr::Kind::Not: return !truthy(*e.children[0], current);
      case LogicalExpr::Kind::Exists: return !nodes_of(*e.query, current).empty();
      case LogicalExpr::Kind::Call: return call_logical(*e.call, current);
      case LogicalExpr::Kind::Compare: {
        EvalValue l = value_of(e.lhs, current);
        EvalValue r = value_of(e.rhs, current);
        switch (e.op) {
          case CmpOp::Eq: return equal_values(l, r);
          case CmpOp::Ne: return !equal_values(l, r);
          case CmpOp::Lt: return less_values(l, r);
          case CmpOp::Gt: return less_values(r, l);
          case CmpOp::Le: return less_values(l, r) || equal_values(l, r);
          case CmpOp::Ge: return less_values(r, l) || equal_values(l, r);
        }
      }
    }
    return false;
  }
};

}  // namespace

std::expected<Query, std::string> parse(std::string_view text) {
  Parser parser(text);
  auto ast = parser.parse_root();
  if (!ast) return std::unexpected(std::move(ast.error()));
  return Query(std::move(*ast));
}

std::vector<Node> evaluate(const Query& query, const json::value& root) {
  Evaluator ev(root);
  return ev.run(query.ast(), Node{"", &root});
}

}  // namespace corvane::transforms::jsonpath
