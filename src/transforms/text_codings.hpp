#pragma once
// Text codings used by the encoding kinds: percent-encoding of URLs and their components,
// percent-decoding with a UTF-8 check, URL slugs, and the text of a JSON value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::transforms {

// A string's own text; any other value as compact JSON.
std::string value_to_text(const boost::json::value& v);

// Keeps A-Z a-z 0-9 and ! # $ % & ' ( ) * + , - . / : ; = ? @ [ ] _ ~; other bytes become %XX.
std::string percent_encode_uri(std::string_view text);
// Keeps A-Z a-z 0-9 and ! ' ( ) * - . _ ~ only.
std::string percent_encode_uri_component(std::string_view text);
// "%" and two hex digits become that byte, anything else stays; the result must be UTF-8
// ("invalid utf-8 sequence of {n} bytes from index {i}", "incomplete utf-8 byte sequence from
// index {i}").
std::expected<std::string, std::string> percent_decode_text(std::string_view text);
// The first UTF-8 fault of a byte text, worded as percent_decode_text words it.
std::optional<std::string> utf8_error(std::string_view bytes);

// NFKD, lower-cased, ASCII letters and digits kept, every run of other characters one "-"
// ("Crème Brûlée" gives "cre-me-bru-le-e").
std::string slugify(std::string_view text);

}  // namespace corvane::transforms
