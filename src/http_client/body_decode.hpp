#pragma once
// Decoding of response bodies by their format (text, JSON, NDJSON, CSV, XML), the JSON form of a
// response's header list, and the body-path lookup that pagination uses.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/types/data_type.hpp"

namespace corvane::http_client {

// A text trimmed of white space to nothing is "" for text and null for every other format.
std::expected<boost::json::value, std::string> parse_body_as(std::string_view text,
                                                             config::DataType format);

// One array of objects, one per record after the header record; fields typed by
// infer_json_value; fields beyond the header's names are dropped.
std::expected<boost::json::value, std::string> csv_to_json(std::string_view text);

// One member per lower-cased name; a value with a byte outside visible ASCII and tab becomes "";
// a repeated name becomes an array in arrival order.
boost::json::object headers_to_json(const std::vector<std::pair<std::string, std::string>>& list);

// True when every byte is a tab or visible ASCII (0x20 to 0x7E).
bool is_visible_header_text(std::string_view value);

// The value at a dotted path with optional bracketed segments ("a.b[0]['x.y']"), or nothing.
std::optional<boost::json::value> get_json_path(const boost::json::value& value,
                                                std::string_view path);

}  // namespace corvane::http_client
