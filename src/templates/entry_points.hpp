#pragma once
// Entry points that resolve configuration values: text fields, JSON-value fields (a value that is
// exactly one reference keeps the JSON type of what it names) and whole texts.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "templates/engine.hpp"

namespace corvane::templates {

// The field receives the evaluated text; on failure it holds the empty text.
std::expected<void, Messages> interpolate_string_field(std::string& field,
                                                       const InterpolationContext& context);

// Arrays and objects member by member (names untouched); texts first the typed way, then as text.
std::expected<void, Messages> interpolate_json_field(boost::json::value& field,
                                                     const InterpolationContext& context);

// The JSON value named by a text that is exactly one "a|" reference, or
// "unable to get value for: " and the text.
std::expected<boost::json::value, std::string> resolve_references(std::string_view text,
                                                                  const InputData* input,
                                                                  const ActionResults* results);

// A whole text (an e-mail body, an interface response) resolved against the context.
std::expected<std::string, Messages> interpolate_text(std::string_view text,
                                                      const InterpolationContext& context);

}  // namespace corvane::templates
