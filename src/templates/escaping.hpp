#pragma once
// Escaping modes of references and the texts of resolved values. A reference may ask for its value
// to be escaped for the place it is written in, by quotes around it or by a wrapper such as
// json_esc(...); the mode word names that escaping.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::templates {

// The escaping functions, written around a reference inside its marker or around a marker in the
// text, and the quote characters a reference may stand between.
inline constexpr std::array<std::string_view, 4> escaping_functions = {
    "json_stringify", "json_esc", "single_quote", "double_quote"};
inline constexpr std::array<std::string_view, 3> quote_characters = {"\"", "`", "'"};

// A reference without its escaping form, and the mode word: empty, one of the three quote
// characters, "single_quote", "double_quote", "json_esc" or "json_stringify".
struct EscapingSplit {
  std::string_view inner;
  std::string_view mode;
};

// Removes one layer of escaping form. The inner text is a view into `reference`, not trimmed.
EscapingSplit split_escaping_mode(std::string_view reference);

// The name of the escaping function written directly around the `length` bytes of `text` at
// `at` ("json_stringify(", "json_esc(", "single_quote(" or "double_quote(" just before them and
// ")" just after), or an empty view when there is none.
std::string_view wrapping_mode(std::string_view text, std::size_t at, std::size_t length);

// Escapes a substituted text for its mode word. An unknown word (a quote character, say) is put
// around the text without escaping anything. A text holding run data (provenance.hpp) is escaped
// without its marks, and all of the result is run data.
std::string apply_escaping_mode(std::string_view mode, std::string_view text);

// The JSON string literal of a text, quotes included; control characters below U+0020 escaped,
// everything else written as it is.
std::string json_string_literal(std::string_view text);

// The compact JSON text of a text that reads as one JSON value, else its string literal.
std::string reserialize_json(std::string_view text);

// The text of a resolved value: strings as their characters, integers as digits, floats as the
// JSON writer prints them with ".0" added when there is no point, arrays and objects as compact
// JSON. Nothing for null.
std::optional<std::string> json_value_as_text(const boost::json::value& value);

// json_value_as_text ("null" for null) escaped by the mode word.
std::string render_value_with_mode(const boost::json::value& value, std::string_view mode);

}  // namespace corvane::templates
