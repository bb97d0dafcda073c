#pragma once
// Small readers of reference texts used by the entry points: the single-reference test, the typed
// reading of a resolved text, escaped bars and the JSON path of sub-references.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/marker_text.hpp"

namespace corvane::templates {

// Whether a text, trimmed, is exactly one marker opened by "a|", "e|" or "i|" (and closed by a
// final "|", with no "| " and no blank followed by an opener inside).
bool is_single_reference(std::string_view text);

// An action's `input` as every runner reads it: without the white space (Unicode) around it, so
// that a marker written as a folded YAML scalar ("a|body|\n") or after a no-break space is that
// marker.
std::string_view action_input_text(std::string_view input);

// The reference of an input that is one "a|" marker and nothing else once read so, its closing bar
// optional: "a|body|" and "a|Fetch::items" give body and Fetch::items; "a||", "a|", a text of two
// markers and one with anything before its marker give none.
std::optional<std::string_view> input_marker_reference(std::string_view input);

// The value a resolved text stands for when it is null, a boolean, or a number, array or object
// written exactly as the compact writer writes it; nothing otherwise (strings included).
std::optional<boost::json::value> normalize_json_text(std::string_view text);

using corvane::text::unescape_pipes;

// A copy of the value at a path such as "a.b[0]['x.y']"; nothing when the path finds nothing. An
// empty path gives the whole value.
std::optional<boost::json::value> lookup_json_path(const boost::json::value& value,
                                                   std::string_view path);

}  // namespace corvane::templates
