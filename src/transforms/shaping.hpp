#pragma once
// Grouping and flattening of JSON values, shared by the value-shaping kinds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::transforms {

// The elements of an array grouped by the sorted, "::"-joined texts of the named members;
// elements without any part are left out. Nothing when the data is not an array.
std::optional<boost::json::object> group_elements(const boost::json::value& data,
                                                  const std::vector<std::string>& names);

// One level of entries for every scalar below the value, keys joined with the separator and
// prefixed, members visited and written in byte order of their names.
boost::json::object flatten_value(const boost::json::value& v, std::string_view separator,
                                  std::string_view prefix);

}  // namespace corvane::transforms
