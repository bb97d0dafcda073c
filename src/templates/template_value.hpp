#pragma once
// The value that flows through a template pipeline, and one parsed pipeline step.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::templates {

// Null, a boolean, a number or a text; arrays and objects travel as their compact JSON text.
using TemplateValue = std::variant<std::monostate, bool, double, std::string>;

// Numbers in plain decimal ("3", "2.5"), "true"/"false", "null", a text itself.
std::string value_text(const TemplateValue& value);

using Messages = std::vector<std::string>;

// One parsed step: its name and the arguments read for it.
struct Filter {
  std::string name;
  std::vector<std::string> args;
  bool null_default = false;  // default(null) / default()
};

// Reads one trimmed step text; fails with the step's message ("Unknown filter: upcase").
std::expected<Filter, std::string> parse_filter(std::string_view step);

// Applies a step to a value. Never alters its input.
std::expected<TemplateValue, Messages> apply_filter(const Filter& filter,
                                                    const TemplateValue& value);

// The argument readers shared by the steps.
std::vector<std::string> split_arguments(std::string_view text);
std::string unquote_argument(std::string_view text);

}  // namespace corvane::templates
