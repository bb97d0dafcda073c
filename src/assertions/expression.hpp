#pragma once
// The boolean and arithmetic expressions of expression tests: integers, floats, strings and
// booleans with + - * / % ^, comparisons, && || ! and parentheses. Values taken from run data
// enter as bound literals (by slot), never as expression text, so they cannot change the
// expression's meaning.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::assertions {

using ExprValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// A value inserted at a slot of the expression text: `text` as the template engine resolved it.
struct ExprSlot {
  std::string text;
};

// The expression text holds slot markers written by `slot_marker(i)`; outside a string literal a
// slot is one literal value (typed from its text: number, boolean, null, else string); inside a
// string literal its text is part of the string.
std::string slot_marker(std::size_t index);

std::expected<ExprValue, std::string> evaluate_expression(std::string_view text,
                                                          const std::vector<ExprSlot>& slots);

// True or false, or why the text is not a boolean expression.
std::expected<bool, std::string> evaluate_boolean(std::string_view text,
                                                  const std::vector<ExprSlot>& slots);

}  // namespace corvane::assertions
