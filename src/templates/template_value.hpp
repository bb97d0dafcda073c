#pragma once
// The value that flows through a template pipeline, and one parsed pipeline step.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::templates {

// Null, a boolean, a number or a text; arrays and objects travel as their compact JSON text.
using TemplateValue = std::variant<std::monostate, bool, double, std::string>;

// Numbers in plain decimal ("3", "2.5"), "true"/"false", "null", a text itself.
std::string value_text(const TemplateValue& value);

// The number a value stands for: numbers as they are, booleans 1 and 0, texts in decimal with no
// white space (no hexadecimal); "Cannot convert null to number" or "Cannot convert '<text>' to
// number" otherwise.
std::expected<double, std::string> text_to_number(const TemplateValue& value);

using Messages = std::vector<std::string>;

// While a step runs on the value of a confidential source (a variable, a secret, the
// environment...), the messages that quote the value they could not use show this reference
// instead. Scopes nest; each belongs to the thread that opened it and must not span a suspension.
class HiddenValueScope {
 public:
  explicit HiddenValueScope(const std::string& reference);
  ~HiddenValueScope();
  HiddenValueScope(const HiddenValueScope&) = delete;
  HiddenValueScope& operator=(const HiddenValueScope&) = delete;

 private:
  const std::string* previous_;
};

// A value's text as a failure message quotes it: the text, or the hidden reference.
std::string shown_value(std::string_view text);

struct InterpolationContext;

// One parsed step: its name (aliases folded: url_encode is encode_uri_component, url_decode is
// decode_uri_component) and the arguments read for it.
struct Filter {
  std::string name;
  std::vector<std::string> args;
  bool null_default = false;  // default(null) / default()
  std::uint64_t count = 0;    // chunk size
  bool descending = false;    // sort direction
};

// The date, time and text filters live with their functions; the engine reaches them through
// this interface of the context. Without one, those filters fail with "{name}: not available".
class ExtraFilters {
 public:
  virtual ~ExtraFilters() = default;
  virtual std::expected<TemplateValue, Messages> apply(const Filter& filter,
                                                       const TemplateValue& value) const = 0;
  // The engine's call: `now` is the resolution's clock reading, for the filters that measure
  // from the current time. By default the clock is not consulted.
  virtual std::expected<TemplateValue, Messages> apply_at(
      const Filter& filter, const TemplateValue& value,
      std::chrono::system_clock::time_point now) const {
    (void)now;
    return apply(filter, value);
  }
};

// Reads one trimmed step text; fails with the step's message ("Unknown filter: upcase").
std::expected<Filter, std::string> parse_filter(std::string_view step);

// Applies a step to a value. Never alters its input. `path` evaluates its argument as a template
// with the context at depth + 1; the date, time and text filters go to the context's
// ExtraFilters. The filter and the context must outlive the operation.
boost::asio::awaitable<std::expected<TemplateValue, Messages>> apply_filter(
    const Filter& filter, TemplateValue value, const InterpolationContext& context,
    std::uint32_t depth = 0);

// Every step but `path`, which needs the engine: completes at once.
std::expected<TemplateValue, Messages> apply_plain_filter(const Filter& filter,
                                                          const TemplateValue& value,
                                                          const InterpolationContext& context);

// The argument readers shared by the steps.
std::vector<std::string> split_arguments(std::string_view text);
std::string unquote_argument(std::string_view text);

}  // namespace corvane::templates
