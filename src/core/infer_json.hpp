#pragma once
// Typing of a text that is handed on as JSON (custom bodies, CSV fields, command output): an
// integer, a float, a boolean, an embedded JSON object or array, or else the text itself.

#include <boost/json/value.hpp>
#include <string_view>

namespace corvane::json {

// Never fails. Infinity and not-a-number words stay text, since JSON has no number for them.
boost::json::value infer_json_value(std::string_view text);

}  // namespace corvane::json
