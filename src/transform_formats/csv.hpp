#pragma once
// The CSV dialect of the parse_csv and to_csv kinds; fields are typed by json::infer_json_value.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::transform_formats {

// Comma-separated records (quotes doubled inside quoted fields; CR LF, LF or CR end a record);
// the first record names the members of the objects made from the others.
std::expected<boost::json::value, std::string> csv_to_json(std::string_view text);

// An array of row objects as CSV text; the first row's members are the columns.
std::expected<std::string, std::string> rows_to_csv(const boost::json::value& rows);

}  // namespace corvane::transform_formats
