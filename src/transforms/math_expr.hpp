#pragma once
// The small expression language of the math kind. Values: integer (signed 64-bit), float, boolean,
// string, tuple and empty. Integer arithmetic stays integer (division truncates toward zero,
// overflow is an error); any float operand makes the result a float.
//
// Grammar, loosest first:  a, b (tuple) | || | && | == != < <= > >= | + - | * / % | unary - ! |
// ^ (right-associative) | literal, (expr), () (empty).  Literals: 12, 2.5, 1e3, true, false and
// "text" (escapes \" \\ \n \t \r). There are no variables: any identifier is an error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::transforms::math {

struct Value;
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Tuple = std::vector<Value>;

struct Value : std::variant<Empty, std::int64_t, double, bool, std::string, Tuple> {
  using variant::variant;
};

std::expected<Value, std::string> evaluate(std::string_view expression);

// A value as a literal of the language: evaluating the literal gives back the value. Strings are
// quoted and escaped, so text can never become operators or names.
std::string string_literal(std::string_view text);

}  // namespace corvane::transforms::math
