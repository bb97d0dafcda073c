#pragma once
// Reference bodies that name request data or earlier action results, read as JSON values.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "templates/run_data.hpp"

namespace corvane::templates {

// How a sub-path is read: "jq::" and a filter runs the filter, anything else is a path; or every
// sub-path is a path, for a reference that run data took part in spelling, which may name a value
// but never run a program.
enum class SubPaths { FiltersAndPaths, PathsOnly };

// What `raw_body` reads: the body as text, its bytes that are not UTF-8 replaced by U+FFFD; or,
// for a check's settings, the bytes as they came.
enum class RawBody { Text, Bytes };

// The value a reference body names: "body", "request::method", "FetchUser::jq::.email", ...
// Nothing when the data is absent (no input, no such member, no such action, an action that has
// not completed and holds null); JSON null when a sub-path finds nothing or its filter fails.
// The caller holds the read side of the run input's lock for the duration of the call.
std::optional<boost::json::value> extract_request_value(
    std::string_view body, const InputData* input, const ActionResults* results,
    SubPaths sub_paths = SubPaths::FiltersAndPaths, RawBody raw_body = RawBody::Text);

// An action's result by name and sub-path, with a message for every way it can be missing.
std::expected<boost::json::value, std::string> lookup_action_result(const ActionResults* results,
                                                                    std::string_view name,
                                                                    std::string_view path);

}  // namespace corvane::templates
