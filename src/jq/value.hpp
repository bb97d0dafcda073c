#pragma once
// Value rules of the jq dialect over boost::json::value: the order of values, exact 64-bit integer
// arithmetic (floats when a result leaves the range) and the type names.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::jq {

// "null", "boolean", "number", "string", "array", "object".
std::string_view type_name(const boost::json::value& v);

// null < false < true < numbers < strings < arrays < objects; objects by their sorted keys, then
// by the values under those keys. Negative, zero or positive.
int compare(const boost::json::value& a, const boost::json::value& b);

bool truthy(const boost::json::value& v);

// Arithmetic of two numbers: integers stay exact while the result fits.
boost::json::value add_numbers(const boost::json::value& a, const boost::json::value& b);
boost::json::value subtract_numbers(const boost::json::value& a, const boost::json::value& b);
boost::json::value multiply_numbers(const boost::json::value& a, const boost::json::value& b);
// x / 0 gives NaN or an infinity, the way nan and infinite are defined.
boost::json::value divide_numbers(const boost::json::value& a, const boost::json::value& b);

double as_double(const boost::json::value& v);

// A number used as an array index, rounded down and held within +-2^62: past any array's length
// and clear of overflow in the arithmetic of negative indices. NaN gives the lowest (nothing is
// there, as with any index before the start).
std::int64_t index_of_number(const boost::json::value& v);

// A number as jq writes it: integers as digits, floats in the shortest form ("1.5", "1e+100"
// written by the JSON writer), NaN as "null".
std::string number_text(const boost::json::value& v);

}  // namespace corvane::jq
