/*
 * Evaluates an expression in one pass, with no syntax tree: each parse method returns the value of
 * the text it has consumed. The methods call one another from the loosest operator to the
 * tightest, parse_or down to parse_primary, and share the cursor pos_. An error is a text that
 * passes up through the callers and ends the evaluation. Run data stays out of the parsed text:
 * slot_marker puts an index there, and the parser looks up the value in the slots when it meets
 * the marker.
 */
#include "assertions/expression.hpp"

#include <cmath>
#include <optional>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "templates/reference_text.hpp"

namespace corvane::assertions {

namespace {

// Private-use code points frame a slot index: they never come from the template engine's output
// into the expression text, because resolved values are kept apart by slot.
constexpr std::string_view slot_open = "\xEE\x80\x80";   // U+E000
constexpr std::string_view slot_close = "\xEE\x80\x81";  // U+E001

// Renders a value for error messages only. Strings come out quoted, so the text "1" can be told
// apart from the number 1, and null shows as ().
std::string describe(const ExprValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "()"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return json::number_text(d); }
    std::string operator()(const std::string& s) const { return json::quoted(s); }
  } visitor;
  return std::visit(visitor, v);
}

// Gives a slot outside quotes its type. Text that does not read as JSON, and JSON arrays or
// objects, stay strings with their original text.
ExprValue typed_literal(const std::string& text) {
  if (auto v = templates::normalize_json_text(text)) {
    if (v->is_bool()) return v->get_bool();
    if (v->is_null()) return std::monostate{};
    if (v->is_int64()) return v->get_int64();
    // There is no unsigned alternative in ExprValue, so such a value becomes a double and may lose
    // its low digits.
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
  }
  return text;
}

// Holds views of the caller's text and slots without copying them, so both must outlive the
// parser. It is meant for a single run(), since pos_ is not reset.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<ExprSlot>& slots) : s_(text), slots_(slots) {}

  std::expected<ExprValue, std::string> run() {
    auto v = parse_or();
    if (!v) return v;
    skip_ws();
    // Leftover input is an error. This is also how chained comparisons fail: in "1<2<3" the value
    // of "1<2" is complete, and the second '<' is reported at position 3.
    if (pos_ != s_.size())
      return std::unexpected(fmt::format("unexpected input at position {}", pos_));
    return v;
  }

 private:
  using Result = std::expected<ExprValue, std::string>;

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Skips blanks even when the token does not match, so pos_ may move on a false result. Only the
  // blanks are consumed then.
  bool eat(std::string_view tok) {
    skip_ws();
    if (s_.substr(pos_, tok.size()) == tok) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }
  bool peek(std::string_view tok) {
    skip_ws();
    return s_.substr(pos_, tok.size()) == tok;
  }

  // Does not skip blanks, because parse_string also calls it and blanks inside quotes belong to
  // the string. The callers check the index against slots_ before using it.
  std::optional<std::size_t> read_slot() {
    if (s_.substr(pos_, slot_open.size()) != slot_open) return std::nullopt;
    const auto close = s_.find(slot_close, pos_);
    if (close == std::string_view::npos) return std::nullopt;
    const auto digits = s_.substr(pos_ + slot_open.size(), close - pos_ - slot_open.size());
    std::size_t index = 0;
    for (char c : digits) index = index * 10 + static_cast<std::size_t>(c - '0');
    pos_ = close + slot_close.size();
    return index;
  }

  Result parse_or() {
    auto left = parse_and();
    // There is no short circuit: the right side is parsed, and therefore evaluated, even when the
    // left is already true. An error there, or a value that is not a boolean, fails the whole
    // expression.
    while (left && eat("||")) {
      auto right = parse_and();
      if (!right) return right;
      auto a = std::get_if<bool>(&*left);
      auto b = std::get_if<bool>(&*right);
      if (!a || !b)
        return std::unexpected(
            fmt::format("|| expects booleans, got {} and {}", describe(*left), describe(*right)));
      left = ExprValue(*a || *b);
    }
    return left;
  }
  Result parse_and() {
    auto left = parse_cmp();
    // As with ||, both sides are evaluated, so "false && 1/0 == 1" is a division by zero and not
    // false.
    while (left && eat("&&")) {
      auto right = parse_cmp();
      if (!right) return right;
      auto a = std::get_if<bool>(&*left);
      auto b = std::get_if<bool>(&*right);
      if (!a || !b)
        return std::unexpected(
            fmt::format("&& expects booleans, got {} and {}", describe(*left), describe(*right)));
      left = ExprValue(*a && *b);
    }
    return left;
  }

  // Booleans, strings and null are not converted, so "true + 1" is an error rather than 2.
  static std::optional<double> as_number(const ExprValue& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  }

  Result compare(const std::string& op, const ExprValue& a, const ExprValue& b) {
    if (op == "==" || op == "!=") {
      bool eq;
      auto x = as_number(a), y = as_number(b);
      if (x && y) {
        auto ia = std::get_if<std::int64_t>(&a), ib = std::get_if<std::int64_t>(&b);
        // Two integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992
        // would count as equal.
        eq = (ia && ib) ? *ia == *ib : *x == *y;
      } else {
        // Values of different kinds are unequal without an error, so the string "1" does not equal
        // the number 1. Two nulls are equal.
        eq = a == b;
      }
      return ExprValue(op == "==" ? eq : !eq);
    }
    int order;
    auto x = as_number(a), y = as_number(b);
    if (x && y) {
      // NaN has no order, so all four ordering operators give false for it.
      if (std::isnan(*x) || std::isnan(*y)) return ExprValue(false);
      order = *x < *y ? -1 : (*x > *y ? 1 : 0);
    } else if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b)) {
      const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return std::unexpected(fmt::format("cannot compare {} with {}", describe(a), describe(b)));
    }
    if (op == "<") return ExprValue(order < 0);
    if (op == "<=") return ExprValue(order <= 0);
    if (op == ">") return ExprValue(order > 0);
    return ExprValue(order >= 0);
  }

  Result parse_cmp() {
    auto left = parse_add();
    if (!left) return left;
    // The two-character operators come first. If "<" were tried before "<=", the "=" would be left
    // over and parse_add would fail on it.
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (eat(op)) {
        auto right = parse_add();
        if (!right) return right;
        return compare(std::string(op), *left, *right);
      }
    }
    return left;
  }

  Result arith(char op, const ExprValue& a, const ExprValue& b) {
    if (op == '+' && std::holds_alternative<std::string>(a) &&
        std::holds_alternative<std::string>(b)) {
      return ExprValue(std::get<std::string>(a) + std::get<std::string>(b));
    }
    auto ia = std::get_if<std::int64_t>(&a), ib = std::get_if<std::int64_t>(&b);
    // Two integers give an integer: 7 / 2 is 3 and -7 % 3 is -1. Power is left out and goes
    // through doubles, so 2 ^ 3 is the double 8.
    if (ia && ib && op != '^') {
      std::int64_t r = 0;
      switch (op) {
        case '+':
          if (__builtin_add_overflow(*ia, *ib, &r))
            return std::unexpected(std::string("integer overflow"));
          break;
        case '-':
          if (__builtin_sub_overflow(*ia, *ib, &r))
            return std::unexpected(std::string("integer overflow"));
          break;
        case '*':
          if (__builtin_mul_overflow(*ia, *ib, &r))
            return std::unexpected(std::string("integer overflow"));
          break;
        case '/':
        case '%':
          if (*ib == 0) return std::unexpected(std::string("division by zero"));
          // The quotient would be 2^63, one more than the type holds, and C++ leaves both / and %
          // undefined for this pair.
          if (*ia == INT64_MIN && *ib == -1)
            return std::unexpected(std::string("integer overflow"));
          r = op == '/' ? *ia / *ib : *ia % *ib;
          break;
      }
      return ExprValue(r);
    }
    auto x = as_number(a), y = as_number(b);
    if (!x || !y) {
      return std::unexpected(
          fmt::format("operator {} expects numbers, got {} and {}", op, describe(a), describe(b)));
    }
    switch (op) {
      case '+':
        return ExprValue(*x + *y);
      case '-':
        return ExprValue(*x - *y);
      case '*':
        return ExprValue(*x * *y);
      case '/':
        // Unlike integers, doubles may be divided by zero; IEEE arithmetic then gives an infinity
        // or NaN instead of an error.
        return ExprValue(*x / *y);
      case '%':
        return ExprValue(std::fmod(*x, *y));
      default:
        return ExprValue(std::pow(*x, *y));
    }
  }

  Result parse_add() {
    auto left = parse_mul();
    while (left) {
      char op;
      if (peek("+"))
        op = '+';
      else if (peek("-"))
        op = '-';
      else
        break;
      // peek has already skipped the blanks, so pos_ stands on the one-character operator and this
      // steps past it.
      ++pos_;
      auto right = parse_mul();
      if (!right) return right;
      // Folding into left makes the operators group from the left: 10 - 3 - 2 is 7 - 2 = 5. If
      // arith fails, left holds the error and the loop ends.
      left = arith(op, *left, *right);
    }
    return left;
  }
  Result parse_mul() {
    auto left = parse_pow();
    while (left) {
      char op;
      if (peek("*"))
        op = '*';
      else if (peek("/"))
        op = '/';
      else if (peek("%"))
        op = '%';
      else
        break;
      ++pos_;
      auto right = parse_pow();
      if (!right) return right;
      left = arith(op, *left, *right);
    }
    return left;
  }
  Result parse_pow() {
    auto base = parse_unary();
    if (base && eat("^")) {
      // The recursion makes ^ group from the right: 2 ^ 3 ^ 2 is 2 ^ 9 = 512. The base comes from
      // parse_unary, so a minus binds tighter and -2 ^ 2 is 4.
      auto exponent = parse_pow();
      if (!exponent) return exponent;
      return arith('^', *base, *exponent);
    }
    return base;
  }
  Result parse_unary() {
    // Parentheses and prefix operators each pass through here again, so this limits how deep they
    // can nest on the call stack.
    if (++depth_ > 200) return std::unexpected(std::string("expression nested too deeply"));
    struct Leave {
      int& d;
      // Lowers the count on every return below, so it measures nesting and not the number of
      // operands.
      ~Leave() { --d; }
    } leave{depth_};
    // A leading "!=" is not taken as a negation; it falls through to parse_primary, which rejects
    // it.
    if (peek("!") && !peek("!=")) {
      ++pos_;
      auto v = parse_unary();
      if (!v) return v;
      auto b = std::get_if<bool>(&*v);
      if (!b) return std::unexpected(fmt::format("! expects a boolean, got {}", describe(*v)));
      return ExprValue(!*b);
    }
    if (eat("-")) {
      auto v = parse_unary();
      if (!v) return v;
      if (auto i = std::get_if<std::int64_t>(&*v)) {
        // The lowest integer has no positive counterpart. It can arrive from a slot or from a
        // calculation such as -(-9223372036854775807 - 1).
        if (*i == INT64_MIN) return std::unexpected(std::string("integer overflow"));
        return ExprValue(-*i);
      }
      if (auto d = std::get_if<double>(&*v)) return ExprValue(-*d);
      return std::unexpected(fmt::format("- expects a number, got {}", describe(*v)));
    }
    return parse_primary();
  }

  Result parse_primary() {
    skip_ws();
    if (pos_ >= s_.size()) return std::unexpected(std::string("unexpected end of expression"));
    // Tried before any character test, so a bare slot is one finished operand: a slot holding "1 +
    // 2" is that string, not a sum.
    if (auto slot = read_slot()) {
      if (*slot >= slots_.size()) return std::unexpected(std::string("unknown value slot"));
      return typed_literal(slots_[*slot].text);
    }
    const char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      auto v = parse_or();
      if (!v) return v;
      if (!eat(")")) return std::unexpected(fmt::format("expected ')' at position {}", pos_));
      return v;
    }
    if (c == '"') return parse_string();
    if ((c >= '0' && c <= '9') || c == '.') return parse_number();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const auto start = pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                  s_[pos_] == '_' || s_[pos_] == '.'))
        ++pos_;
      const auto word = s_.substr(start, pos_ - start);
      // These are the only words known. A written null is an unknown identifier, and null enters
      // only through a slot.
      if (word == "true") return ExprValue(true);
      if (word == "false") return ExprValue(false);
      return std::unexpected(fmt::format("unknown identifier '{}'", word));
    }
    return std::unexpected(fmt::format("unexpected character '{}' at position {}", c, pos_));
  }

  Result parse_string() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      if (auto slot = read_slot()) {
        if (*slot >= slots_.size()) return std::unexpected(std::string("unknown value slot"));
        // The slot's text is added as it is: a quote in it does not end the string, and a
        // backslash in it starts no escape.
        out += slots_[*slot].text;
        continue;
      }
      const char c = s_[pos_++];
      if (c == '"') return ExprValue(std::move(out));
      if (c == '\\' && pos_ < s_.size()) {
        const char e = s_[pos_++];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      out += c;
    }
    return std::unexpected(std::string("unterminated string"));
  }

  Result parse_number() {
    const auto start = pos_;
    bool is_float = false;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    const std::string text(s_.substr(start, pos_ - start));
    try {
      // Without a dot or an exponent the literal is an integer. One too large for 64 bits makes
      // stoll throw and is reported as invalid, not turned into a double.
      if (!is_float) return ExprValue(static_cast<std::int64_t>(std::stoll(text)));
      return ExprValue(std::stod(text));
    } catch (...) {
      return std::unexpected(fmt::format("invalid number '{}'", text));
    }
  }

  std::string_view s_;
  const std::vector<ExprSlot>& slots_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Index 12 becomes U+E000, the digits "12", then U+E001, the form read_slot takes apart.
std::string slot_marker(std::size_t index) {
  return std::string(slot_open) + std::to_string(index) + std::string(slot_close);
}

std::expected<ExprValue, std::string> evaluate_expression(std::string_view text,
                                                          const std::vector<ExprSlot>& slots) {
  return Parser(text, slots).run();
}

std::expected<bool, std::string> evaluate_boolean(std::string_view text,
                                                  const std::vector<ExprSlot>& slots) {
  auto value = evaluate_expression(text, slots);
  if (!value) return std::unexpected(value.error());
  // Nothing is coerced: an expression that gives 1 or "true" as a string is an error, not true.
  if (auto b = std::get_if<bool>(&*value)) return *b;
  return std::unexpected(fmt::format("expected a boolean, got {}", describe(*value)));
}

}  // namespace corvane::assertions
