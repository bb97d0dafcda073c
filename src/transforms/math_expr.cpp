/*
 * Evaluates the expression text while parsing it, with no syntax tree: each grammar level is a
 * method that calls the next tighter one and combines the values it gets back. These methods share
 * one cursor into the text, which only moves forward except where a number gives back an
 * unfinished exponent. A failure at any depth throws EvalError, which evaluate turns into the
 * error side of its result, so the parsing methods return plain values. string_literal goes the
 * other way and writes text in the quoted form that the parser reads back.
 */
#include "transforms/math_expr.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace corvane::transforms::math {

namespace {

// Carries the message from the failing level up to evaluate, the one place that catches it.
struct EvalError {
  std::string message;
};

// Being noreturn, it lets value-returning methods end in a fail call without a return after it.
[[noreturn]] void fail(std::string message) { throw EvalError{std::move(message)}; }

// The case numbers are positions in the variant that Value derives from, so reordering its
// alternatives means reordering these too.
const char* type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "empty";
    case 1: return "integer";
    case 2: return "float";
    case 3: return "boolean";
    case 4: return "string";
    default: return "tuple";
  }
}

bool is_int(const Value& v) { return std::holds_alternative<std::int64_t>(v); }
bool is_float(const Value& v) { return std::holds_alternative<double>(v); }
bool is_number(const Value& v) { return is_int(v) || is_float(v); }
// Needs a number: for any other kind std::get throws bad_variant_access, which evaluate does not
// catch. Callers check with is_number first.
double as_double(const Value& v) {
  return is_int(v) ? static_cast<double>(std::get<std::int64_t>(v)) : std::get<double>(v);
}

class Evaluator {
 public:
  explicit Evaluator(std::string_view s) : s_(s) {}

  Value run() {
    skip();
    if (at_end()) fail("empty expression");
    Value v = tuple();
    skip();
    // A complete value may be followed by nothing but white space: "1 2" evaluates 1, then fails
    // with "unexpected '2' at position 2".
    if (!at_end()) fail(fmt::format("unexpected '{}' at position {}", s_[pos_], pos_));
    return v;
  }

 private:
  // A view, so the expression text must outlive the Evaluator.
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives '\0', which matches no operator or digit, so lookahead needs no bounds
  // check of its own.
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  void skip() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                         s_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(std::string_view op) {
    skip();
    if (s_.substr(pos_, op.size()) == op) {
      pos_ += op.size();
      return true;
    }
    return false;
  }

  // Bounds recursion so that long nesting gives an error instead of exhausting the stack. Both
  // unary and primary hold one, so a parenthesis costs two levels: "((1))" reaches depth 6. When
  // the constructor throws, the destructor does not run, but the Evaluator is discarded with the
  // failure.
  struct Depth {
    Evaluator& e;
    explicit Depth(Evaluator& ev) : e(ev) {
      if (++e.depth_ > 200) fail("expression nests too deeply");
    }
    ~Depth() { --e.depth_; }
  };

  // Without a comma the value passes through unwrapped, so "(1)" is the integer 1, not a tuple.
  // After a comma another value must follow, so "1," fails at the end of the text.
  Value tuple() {
    Value first = logical_or();
    skip();
    if (peek() != ',') return first;
    Tuple items{std::move(first)};
    while (eat(",")) items.push_back(logical_or());
    return Value(std::move(items));
  }

  static bool truth(const Value& v, const char* op) {
    if (!std::holds_alternative<bool>(v))
      fail(fmt::format("'{}' needs booleans, got {}", op, type_name(v)));
    return std::get<bool>(v);
  }

  // There is no short circuit, because the right side has to be evaluated to be parsed: "true ||
  // 1/0" fails with division by zero. Operand types are checked only once an operator is found, so
  // any kind of value can pass through.
  Value logical_or() {
    Value l = logical_and();
    while (eat("||")) {
      Value r = logical_and();
      bool a = truth(l, "||"), b = truth(r, "||");
      l = Value(a || b);
    }
    return l;
  }

  Value logical_and() {
    Value l = comparison();
    while (eat("&&")) {
      Value r = comparison();
      bool a = truth(l, "&&"), b = truth(r, "&&");
      l = Value(a && b);
    }
    return l;
  }

  // Chains group from the left: "1 < 2 == true" compares true with true and holds, while "1 < 2 <
  // 3" fails because it compares a boolean with an integer.
  Value comparison() {
    Value l = additive();
    for (;;) {
      skip();
      std::string_view op;
      // Two-character operators come first, otherwise "<=" would be read as "<" and leave "="
      // behind.
      for (std::string_view cand : {"==", "!=", "<=", ">=", "<", ">"}) {
        if (s_.substr(pos_, cand.size()) == cand) {
          op = cand;
          break;
        }
      }
      if (op.empty()) return l;
      pos_ += op.size();
      Value r = additive();
      bool holds = compare(l, r, op);
      l.emplace<bool>(holds);
    }
  }

  // Two integers compare exactly, and a mixed pair goes through double, so 1 == 1.0 holds.
  // Booleans and empty values support only == and !=, strings take every operator, and tuples
  // none. Different kinds are an error rather than unequal: "1" == 1 fails.
  static bool compare(const Value& l, const Value& r, std::string_view op) {
    int c = 0;
    if (is_number(l) && is_number(r)) {
      if (is_int(l) && is_int(r)) {
        auto a = std::get<std::int64_t>(l), b = std::get<std::int64_t>(r);
        c = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        double a = as_double(l), b = as_double(r);
        // NaN is neither less nor greater, so without this line c would be 0 and NaN would equal
        // everything.
        if (std::isnan(a) || std::isnan(b)) return op == "!=";
        c = a < b ? -1 : (a > b ? 1 : 0);
      }
    } else if (l.index() == r.index() && (op == "==" || op == "!=")) {
      bool eq = false;
      if (std::holds_alternative<bool>(l)) eq = std::get<bool>(l) == std::get<bool>(r);
      else if (std::holds_alternative<std::string>(l))
        eq = std::get<std::string>(l) == std::get<std::string>(r);
      else if (std::holds_alternative<Empty>(l)) eq = true;
      else fail(fmt::format("cannot compare {} values", type_name(l)));
      return op == "==" ? eq : !eq;
    } else if (std::holds_alternative<std::string>(l) && std::holds_alternative<std::string>(r)) {
      c = std::get<std::string>(l).compare(std::get<std::string>(r));
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      fail(fmt::format("cannot compare {} with {}", type_name(l), type_name(r)));
    }
    if (op == "==") return c == 0;
    if (op == "!=") return c != 0;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  Value additive() {
    Value l = multiplicative();
    for (;;) {
      skip();
      char c = peek();
      if (c != '+' && c != '-') return l;
      ++pos_;
      Value r = multiplicative();
      l = arith(l, r, c);
    }
  }

  Value multiplicative() {
    Value l = unary();
    for (;;) {
      skip();
      char c = peek();
      if (c != '*' && c != '/' && c != '%') return l;
      ++pos_;
      Value r = unary();
      l = arith(l, r, c);
    }
  }

  // Two integers stay in the checked integer branch, where each known operator returns or fails. A
  // float on either side uses double arithmetic, so 1/0 is an error but 1/0.0 is infinity.
  static Value arith(const Value& l, const Value& r, char op) {
    if (op == '+' && std::holds_alternative<std::string>(l) &&
        std::holds_alternative<std::string>(r))
      return Value(std::get<std::string>(l) + std::get<std::string>(r));
    if (!is_number(l) || !is_number(r))
      fail(fmt::format("cannot apply '{}' to {} and {}", op, type_name(l), type_name(r)));
    if (is_int(l) && is_int(r)) {
      auto a = std::get<std::int64_t>(l), b = std::get<std::int64_t>(r);
      std::int64_t out = 0;
      switch (op) {
        case '+':
          if (__builtin_add_overflow(a, b, &out)) fail("integer overflow");
          return Value(out);
        case '-':
          if (__builtin_sub_overflow(a, b, &out)) fail("integer overflow");
          return Value(out);
        case '*':
          if (__builtin_mul_overflow(a, b, &out)) fail("integer overflow");
          return Value(out);
        case '/':
          if (b == 0) fail("division by zero");
          // The quotient would be one above the largest int64, which is undefined behaviour in
          // C++.
          if (a == std::numeric_limits<std::int64_t>::min() && b == -1) fail("integer overflow");
          return Value(a / b);  // truncates toward zero
        case '%':
          if (b == 0) fail("division by zero");
          // The remainder by -1 is 0 for any a; computing it for the smallest int64 would be
          // undefined.
          if (b == -1) return Value(std::int64_t{0});
          return Value(a % b);
        default: break;
      }
    }
    double a = as_double(l), b = as_double(r);
    switch (op) {
      case '+': return Value(a + b);
      case '-': return Value(a - b);
      case '*': return Value(a * b);
      case '/': return Value(a / b);
      default: return Value(std::fmod(a, b));
    }
  }

  // Sits above power, so a sign applies after the exponent: "-2^2" is -4.
  Value unary() {
    Depth guard(*this);
    skip();
    if (peek() == '-') {
      ++pos_;
      Value v = unary();
      if (is_int(v)) {
        auto i = std::get<std::int64_t>(v);
        // Negating the smallest int64 does not fit. Arithmetic can produce it, as in -(0 -
        // 9223372036854775807 - 1).
        if (i == std::numeric_limits<std::int64_t>::min()) fail("integer overflow");
        return Value(-i);
      }
      if (is_float(v)) return Value(-std::get<double>(v));
      fail(fmt::format("cannot negate {}", type_name(v)));
    }
    if (peek() == '!' && peek(1) != '=') {
      ++pos_;
      Value v = unary();
      return Value(!truth(v, "!"));
    }
    return power();
  }

  Value power() {
    Value base = primary();
    skip();
    if (peek() != '^') return base;
    ++pos_;
    // Calling unary rather than power admits the sign, and its own call to power groups to the
    // right: 2^3^2 is 2^9, or 512.
    Value exp = unary();  // right-associative, and -x is allowed as the exponent
    if (!is_number(base) || !is_number(exp))
      fail(fmt::format("cannot apply '^' to {} and {}", type_name(base), type_name(exp)));
    // A negative integer exponent takes std::pow below instead and gives a float: 2^-1 is 0.5.
    if (is_int(base) && is_int(exp) && std::get<std::int64_t>(exp) >= 0) {
      std::int64_t b = std::get<std::int64_t>(base), e = std::get<std::int64_t>(exp), out = 1;
      // Squares b once per bit of e and multiplies it in where the bit is set: for 3^5, out goes
      // 1, 3, 243 while b goes 3, 9, 81.
      while (e > 0) {
        if (e & 1) {
          if (__builtin_mul_overflow(out, b, &out)) fail("integer overflow");
        }
        e >>= 1;
        // The last squaring is skipped since its result is unused and could overflow: 10^16 fits,
        // but b would become 10^32.
        if (e > 0 && __builtin_mul_overflow(b, b, &b)) fail("integer overflow");
      }
      return Value(out);
    }
    return Value(std::pow(as_double(base), as_double(exp)));
  }

  static bool ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // The point counts as part of a word, so an unfilled "target.name" is reported whole in the
  // error.
  static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '.'; }

  Value primary() {
    Depth guard(*this);
    skip();
    if (at_end()) fail("unexpected end of expression");
    char c = peek();
    if (c == '(') {
      ++pos_;
      skip();
      if (peek() == ')') {
        ++pos_;
        return Value(Empty{});
      }
      Value v = tuple();
      skip();
      if (peek() != ')') fail(fmt::format("expected ')' at position {}", pos_));
      ++pos_;
      return v;
    }
    if (c == '"') return Value(string());
    if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) return number();
    if (ident_start(c)) {
      std::size_t b = pos_;
      while (!at_end() && ident_char(s_[pos_])) ++pos_;
      std::string_view word = s_.substr(b, pos_ - b);
      if (word == "true") return Value(true);
      if (word == "false") return Value(false);
      fail(fmt::format("unknown identifier '{}'", word));
    }
    fail(fmt::format("unexpected '{}' at position {}", c, pos_));
  }

  Value number() {
    std::size_t b = pos_;
    bool is_float_text = false;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    if (peek() == '.') {
      is_float_text = true;
      ++pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (peek() >= '0' && peek() <= '9') {
        is_float_text = true;
        while (peek() >= '0' && peek() <= '9') ++pos_;
      } else {
        // An "e" without digits is not an exponent; the cursor returns to it, so "1e" reads 1 and
        // then fails on the "e".
        pos_ = save;
      }
    }
    // The C conversion functions need a terminated string, which a view into the expression is
    // not.
    std::string text(s_.substr(b, pos_ - b));
    if (!is_float_text) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == ERANGE) fail(fmt::format("integer literal {} is out of range", text));
      return Value(static_cast<std::int64_t>(v));
    }
    return Value(std::strtod(text.c_str(), nullptr));
  }

  // Starts on the opening quote and ends just past the closing one. Bytes other than quote and
  // backslash are kept as they are, raw line breaks included.
  std::string string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string literal");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) fail("unterminated string literal");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        default: fail(fmt::format("invalid escape '\\{}' in a string literal", e));
      }
    }
  }
};

}  // namespace

std::expected<Value, std::string> evaluate(std::string_view expression) {
  try {
    Evaluator ev(expression);
    return ev.run();
  } catch (const EvalError& e) {
    return std::unexpected(e.message);
  }
}

// Escapes exactly the five characters that string() has escapes for, so a"b becomes "a\"b" and
// reads back unchanged.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::transforms::math
