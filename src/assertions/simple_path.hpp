#pragma once
// The value at a simple path such as "user.items[0]['x.y']" in a JSON value.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::assertions {

// A copy of the value found, or nothing. "." separates segments (an empty segment must match an
// empty member name), brackets hold a segment in which only the apostrophe quotes, and a digit run
// (optionally after "+") indexes an array. An empty path gives the whole value.
std::optional<boost::json::value> value_at_simple_path(const boost::json::value& data,
                                                       std::string_view path);

}  // namespace corvane::assertions
