#pragma once
// XML text as a JSON value for comparisons: {root: content}; attributes become "@name" members,
// element text sits under "#text" when the element also has attributes or children, repeated child
// names become arrays, an element with only text is that text and an empty element is null.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::assertions {

std::expected<boost::json::value, std::string> xml_to_json(std::string_view xml);

}  // namespace corvane::assertions
