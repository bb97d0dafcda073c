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

namespace corvane::transform_formats {

// The value at a simple path, copied: a leading "$" is a member name, "." separates segments
// (after one optional leading "."), two dots in a row or a dot at the end make an empty segment,
// "[...]" holds a segment in which apostrophes quote. Indices: optional "+", decimal digits.
std::optional<boost::json::value> value_at_simple_path(const boost::json::value& data,
                                                       std::string_view path);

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

// RFC 6901 lookup; nullptr when the pointer does not lead to a value.
boost::json::value* pointer_lookup(boost::json::value& data, std::string_view pointer);
const boost::json::value* pointer_lookup(const boost::json::value& data, std::string_view pointer);

// The parent pointer and the escaped last token of a location with at least two tokens.
struct PointerSplit {
  std::string parent;
  std::string last;
};
std::optional<PointerSplit> split_pointer(std::string_view pointer);

// Sets member `key` of an object in place or appends it; false (nothing written) for non-objects.
bool set_member(boost::json::value& target, std::string_view key, boost::json::value v);

// Sets member `key` when `root` is an object; any other root is replaced by the value.
void store_under_key(boost::json::value& root, std::string_view key, boost::json::value v);

// The value's text: a string's characters, otherwise its compact JSON text.
std::string value_text(const boost::json::value& v);

}  // namespace corvane::transform_formats
