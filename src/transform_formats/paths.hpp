#pragma once
// Reading and placing values inside action data for the format kinds: simple paths, JSON Pointer
// locations and the two ways a result is written back.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_paths.hpp"

namespace corvane::transform_formats {

using corvane::json::PointerSplit;
using corvane::json::split_pointer;
using corvane::json::value_at_simple_path;

// Locations (JSON Pointers) of a path, or the path parser's failure text. The executor's resolver
// handles both path forms; `resolve_simple_locations` handles simple paths only.
using LocationResolver = std::function<std::expected<std::vector<std::string>, std::string>(
    std::string_view path, const boost::json::value& data)>;

// True when the path is a JSONPath query rather than a simple path.
bool is_json_path_query(std::string_view path);

// The simple-path half of the resolver: one location when every segment matched, none otherwise.
// A JSONPath query is refused with "Error parsing JSON path: ..." since no query engine is here.
std::expected<std::vector<std::string>, std::string> resolve_simple_locations(
    std::string_view path, const boost::json::value& data);

// Sets member `key` of an object in place or appends it; false (nothing written) for non-objects.
bool set_member(boost::json::value& target, std::string_view key, boost::json::value v);

// Sets member `key` when `root` is an object; any other root is replaced by the value.
void store_under_key(boost::json::value& root, std::string_view key, boost::json::value v);

// The value's text: a string's characters, otherwise its compact JSON text.
std::string value_text(const boost::json::value& v);

}  // namespace corvane::transform_formats
