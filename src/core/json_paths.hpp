#pragma once
// Simple dotted paths and JSON Pointers (RFC 6901) into JSON values, as transforms, format kinds
// and assertions read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace corvane::json {

// The segments of a simple path used to locate values: one leading "$" dropped, "." separating,
// "[...]" bracket segments with ' and " toggling quotes ("$.a.b[0]" and ".a.b.[0]" give a, b, 0).
std::vector<std::string> split_simple_path(std::string_view path);

// An array index in a path segment: optional "+", decimal digits, within 64 bits.
std::optional<std::uint64_t> simple_index(std::string_view segment);

// The location (a JSON Pointer) of the simple path's segments when every one of them matched.
std::optional<std::string> simple_path_location(std::string_view path,
                                                const boost::json::value& data);

// A copy of the value at a simple path read as written: a leading "$" names a member, only the
// apostrophe quotes inside brackets, and an empty segment names the member "" (".." and a final
// "."; a leading "." and a "." before "[" only separate). An empty path gives the whole data.
std::optional<boost::json::value> value_at_simple_path(const boost::json::value& data,
                                                       std::string_view path);

// The member `key` of an object, or nullptr when the value is not an object or has no such member.
const boost::json::value* object_member(const boost::json::value& v, std::string_view key);

// RFC 6901 lookup: "" is the whole data; array tokens are digits without a leading zero.
const boost::json::value* find_pointer(const boost::json::value& data, std::string_view pointer);
boost::json::value* find_pointer(boost::json::value& data, std::string_view pointer);

// "~" as "~0" and "/" as "~1"; and back ("~1" first, then "~0").
std::string escape_token(std::string_view token);
std::string unescape_token(std::string_view token);

// Parent location and last (escaped) token of a location with more than two "/"-pieces; nothing
// for the whole data or a top-level member ("/a/b/c" gives "/a/b" and "c"; "/a" gives nothing).
struct PointerSplit {
  std::string parent;
  std::string last;
};
std::optional<PointerSplit> split_pointer(std::string_view pointer);

// Split at the last "/": the root's members get the parent "" (nothing for a text without "/").
std::optional<PointerSplit> split_pointer_last(std::string_view pointer);

}  // namespace corvane::json
