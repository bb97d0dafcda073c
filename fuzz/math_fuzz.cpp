// libFuzzer target for the math expressions: any text evaluates to a value or fails with a
// message, and any text quoted as a string literal evaluates back to itself.

#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "transforms/math_expr.hpp"

namespace math = corvane::transforms::math;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  auto value = math::evaluate(text);
  if (!value) check(!value.error().empty(), "empty math error", text);

  const std::string literal = math::string_literal(text);
  auto back = math::evaluate(literal);
  check(back.has_value(), "string literal does not evaluate", literal);
  const auto* s = std::get_if<std::string>(&*back);
  check(s != nullptr && *s == text, "string literal evaluates to another value", literal);
  return 0;
}
