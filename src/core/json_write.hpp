#pragma once
// Text forms of JSON values: compact and two-space pretty documents, and the number texts that
// messages and keys are built from. Object members are written in their stored order.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::json {

// Compact JSON, no blanks: {"a":1,"b":[true,null]}.
std::string to_text(const boost::json::value& v);
void append_text(std::string& out, const boost::json::value& v);

// Two-space indented JSON; empty arrays and objects stay "[]" and "{}".
std::string to_pretty_text(const boost::json::value& v);

// A JSON string literal, quotes included. Escapes the quotation mark, the backslash, \b \f \n \r \t
// and other control characters as \u00xx; everything else, non-ASCII included, is written raw.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// A double as the JSON writer prints it: shortest round-trip digits, plain notation with ".0" on
// whole values when 1e-5 <= |x| < 1e16, otherwise an exponent without "+" (1e16, 1.5e-7).
// Non-finite values give "null".
std::string number_text(double x);

// A double in plain decimal notation: shortest round-trip digits, never an exponent, no fraction on
// whole values (5.0 -> "5", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001").
// NaN gives "NaN" and the infinities "inf" and "-inf".
std::string plain_decimal(double x);

}  // namespace corvane::json
