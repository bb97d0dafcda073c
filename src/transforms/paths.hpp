#pragma once
// Paths into transform data. A path is either a JSONPath query (it begins with "$" and holds ".."
// or one of ( ) * , : ? @) or a simple dotted path; both resolve to locations written as JSON
// Pointers, which the kinds then read and change by pointer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/json_paths.hpp"
#include "core/member_paths.hpp"

namespace corvane::transforms {

using Locations = std::vector<std::string>;

using corvane::json::escape_token;
using corvane::json::find_pointer;
using corvane::json::PointerSplit;
using corvane::json::simple_index;
using corvane::json::split_pointer;
using corvane::json::split_pointer_last;
using corvane::json::split_simple_path;
using corvane::json::unescape_token;
using corvane::json::value_at_simple_path;

using corvane::json::is_jsonpath_form;

// The locations a path names: the matched nodes of a query, or the one location of a simple path
// whose every segment matched (none otherwise). Fails only for a query that does not parse, with
// "Error parsing JSON path: {parser message}".
std::expected<Locations, std::string> resolve_locations(std::string_view path,
                                                        const boost::json::value& data);

}  // namespace corvane::transforms
