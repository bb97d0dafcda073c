#pragma once
// The template evaluator: finds the "a|...|" markers of a text pass by pass, resolves each through
// the reference sources and the pipeline filters, and substitutes the values, until a pass
// changes nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/run_data.hpp"
#include "templates/template_value.hpp"

namespace corvane::templates {

struct InterpolationContext;

// Resolves one reference content (without "a|" and "|") to a text. An empty message list means
// the reference names nothing; the engine then substitutes "null" and warns.
class ReferenceSources {
 public:
  virtual ~ReferenceSources() = default;
  virtual std::expected<std::string, Messages> resolve_variable(
      std::string_view reference, const InterpolationContext& context) const = 0;
};

// What every resolution reads. Shared members are only read.
struct InterpolationContext {
  std::string environment;
  std::optional<std::vector<std::string>> params;
  std::shared_ptr<const InputData> input;
  std::shared_ptr<const ActionResults> results;
  // The resolver of references; request values and action results only when none is set.
  const ReferenceSources* sources = nullptr;
  // The date, time and text filters.
  const ExtraFilters* filters = nullptr;
};

// Request values and action results with their escaping mode: the part of the reference resolver
// that needs nothing but the run data.
std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context);

inline constexpr std::uint32_t max_interpolation_depth = 5000;
inline constexpr std::int32_t max_interpolation_passes = 10000;

// The final text, or the messages of the pass that failed.
std::expected<std::string, Messages> evaluate_template(std::string_view text,
                                                       const InterpolationContext& context);

// The pass loop; its result still holds data-protected openers ("a" + U+E001).
std::expected<std::string, Messages> interpolate_template(std::string_view text,
                                                          const InterpolationContext& context,
                                                          std::uint32_t depth);

// False for the trusted sources (variables, templates, secrets, ...), whose values may hold
// further markers; true for request and action data, whose openers are protected.
bool is_data_reference(std::string_view reference);

// An escaping function written around a marker in the text: json_esc(a|x|).
struct EscapeWrapper {
  std::string mode;
  std::string call;  // mode + "(" + marker + ")"
};

// Every occurrence of the marker (or of the wrapped call, its value escaped) replaced by value.
std::string replace_marker(std::string_view text, std::string_view marker,
                           const std::optional<EscapeWrapper>& wrapper, std::string_view value);

}  // namespace corvane::templates
