#pragma once
// Small operations the assertion operators share: the text forms of values in messages, equality
// in its strict and lenient forms, structural differences, counts, LIKE translation, the fixed URL
// and e-mail patterns, Authorization headers and the declarable type names.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/regex_classes.hpp"

namespace re2 {
class RE2;
}

namespace corvane::assertions {

using Pattern = std::shared_ptr<const re2::RE2>;

// A number as the JSON writer prints it (5.0 -> "5.0", 1e16 -> "1e16"); integers as digits.
std::string number_json_text(const boost::json::value& number);
// A number as a double in plain decimal notation (5.0 -> "5", 1e21 -> "1000000000000000000000").
std::string number_plain_text(const boost::json::value& number);
// A number converted to a double (integers rounded beyond 2^53).
double number_as_double(const boost::json::value& number);

// A string as it is, any other value as compact JSON.
std::string value_text(const boost::json::value& value);
// Compact JSON of any value (strings quoted).
std::string compact_json(const boost::json::value& value);
// "missing", "a boolean", "a number", "a string", "an array", "an object".
std::string_view value_kind_words(const boost::json::value& value);
// "null", "a boolean", ..., "an object": the article form of a value's kind.
std::string_view kind_with_article(const boost::json::value& value);
// "null", "boolean", "number", "string", "array", "object".
std::string_view bare_kind(const boost::json::value& value);

// Strings in single quotes, numbers by their JSON text, booleans; other kinds left out; ", ".
std::string render_value_list(const std::vector<boost::json::value>& values);
std::string describe_missing_signature(const boost::json::value& value);

// Same kind and value; integers never equal floats; object key order does not matter.
bool deep_equal(const boost::json::value& a, const boost::json::value& b);
// Numbers by value across kinds; with case folding, strings by their lower-case mapping.
bool values_equal(const boost::json::value& a, const boost::json::value& b, bool case_insensitive);

struct ValueDiff {
  std::string path;
  boost::json::value expected;
  boost::json::value actual;
};
void compare_values(const boost::json::value& expected, const boost::json::value& actual,
                    const std::string& path, const std::set<std::string>& ignore_fields,
                    std::vector<ValueDiff>& diffs);

// Characters of a string, elements, members, 0 for null; booleans and numbers have no count.
std::expected<boost::json::value, std::string> value_count(const boost::json::value& value);

using regex::like_to_regex;
// The precompiled pattern when given, else the translation compiled now.
std::expected<Pattern, std::string> like_regex(const Pattern& precompiled, std::string_view pattern,
                                               bool case_insensitive);

// The pattern with \s, \d and \w (and their negations outside classes) written as Unicode
// classes, which is how configured patterns mean them; everything else is kept as written.
std::string unicode_classes(std::string_view pattern);

// Compiles a pattern with the engine's default settings and Unicode classes; the engine's message
// on failure.
std::expected<Pattern, std::string> compile_pattern(std::string_view pattern);
// Whether the pattern matches anywhere in the text.
bool pattern_finds(const re2::RE2& pattern, std::string_view text);

bool matches_url_pattern(std::string_view text);
bool matches_email_pattern(std::string_view text);

bool is_type_name(std::string_view text);

// (scheme as written, value): Basic gives {username, password}, any other scheme the rest.
std::optional<std::pair<std::string, boost::json::value>> parse_authorization(
    std::string_view header);

// Full Unicode lower-case mapping.
std::string fold_case(std::string_view text);
// Number of Unicode characters (an invalid byte counts as one).
std::size_t char_count(std::string_view text);
// Text in double quotes with quotes, backslashes and control characters escaped by a backslash.
std::string debug_quoted(std::string_view text);

}  // namespace corvane::assertions
