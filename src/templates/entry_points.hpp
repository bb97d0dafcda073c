#pragma once
// Entry points that resolve configuration values: text fields, JSON-value fields (a value that is
// exactly one reference keeps the JSON type of what it names) and whole texts.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "templates/engine.hpp"

namespace corvane::templates {

// The field and the context must outlive each operation below.

// The field receives the evaluated text; on failure it holds the empty text.
Resolution<void> interpolate_string_field(std::string& field, const InterpolationContext& context);

// Arrays and objects member by member (names untouched); texts first the typed way, then as text.
// Strings without a marker are passed over.
Resolution<void> interpolate_json_field(boost::json::value& field,
                                        const InterpolationContext& context);

// The JSON value named by a text that is exactly one "a|" reference, or
// "unable to get value for: " and the text. The caller holds the read side of the run input's
// lock for the call.
std::expected<boost::json::value, std::string> resolve_references(std::string_view text,
                                                                  const InputData* input,
                                                                  const ActionResults* results);
// The same, reading the run input of a context under its lock.
std::expected<boost::json::value, std::string> resolve_references(
    std::string_view text, const InterpolationContext& context);

// A whole text (an e-mail body, an interface response) resolved against the context.
Resolution<std::string> interpolate_text(std::string text, const InterpolationContext& context);

}  // namespace corvane::templates
