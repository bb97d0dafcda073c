#pragma once
// How YAML scalars are typed. The rules are this project's own (a YAML 1.1 flavour of the core
// schema), shared by the event readers, the value tree and the writer so that what is written reads
// back the same:
// - null: a plain scalar that is empty, "~", "null", "Null" or "NULL";
// - boolean: a plain scalar whose text, ASCII letters lower-cased, is "true" or "false". The words
//   "y", "yes", "on", "n", "no" and "off" are booleans only where a boolean is asked for (a boolean
//   field read from YAML text, the !!bool tag) and when naming a repeated key; elsewhere they stay
//   texts, so that keys such as `on` read as the text they are;
// - integer: a plain scalar of an optional "+" or "-" and decimal digits (leading zeros allowed,
// still
//   decimal), or "0x" hexadecimal, "0o" octal or "0b" binary digits; negative values must fit in 64
//   signed bits, others in 64 unsigned bits. A decimal integer beyond that reads as a float; a
//   prefixed one beyond that reads as a string;
// - float: a plain scalar of an optional sign, digits with an optional "." and fraction (or "." and
// a
//   fraction alone) and an optional exponent ("1.5", "1.", ".5", "1e5", "-2.5E-3"), or ".inf",
//   ".Inf", ".INF" with an optional sign, or ".nan", ".NaN", ".NAN". Too large a value is an
//   infinity;
// - anything else, and every quoted, literal or folded scalar, is a string.
// A plain, literal or folded scalar with a core tag (!!null, !!bool, !!int, !!float, !!str) is read
// as that kind, and fails when its text does not read so; the empty text is not a null under
// !!null. A quoted scalar is always a string, whatever core tag it carries: quoting a value is how
// a configuration says that it is text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/yaml/events.hpp"

namespace corvane::yaml {

class Value;

bool is_null_word(std::string_view text);  // "~", "null", "Null", "NULL" (not the empty text)
// The boolean words in any ASCII letter case: y, yes, on, true / n, no, off, false.
std::optional<bool> bool_word(std::string_view text);
// The words a plain scalar is a boolean by: true and false in any ASCII letter case.
std::optional<bool> plain_bool_word(std::string_view text);
// An integer in one of the forms above (held as int64 when it fits, otherwise uint64).
std::optional<std::variant<std::int64_t, std::uint64_t>> parse_integer(std::string_view text);
// A float in one of the forms above; integer forms are not accepted here.
std::optional<double> parse_float(std::string_view text);

// A scalar written between single or double quotes.
inline bool is_quoted(ScalarStyle style) {
  return style == ScalarStyle::SingleQuoted || style == ScalarStyle::DoubleQuoted;
}

// Whether the core tag `tag` (the full form, such as tag_bool) types this scalar: it carries the
// tag and is not quoted.
inline bool core_tag_applies(const Event& scalar, std::string_view tag) {
  return scalar.tag == tag && !is_quoted(scalar.style);
}

// What an untagged plain scalar reads as.
Value resolve_plain(std::string_view text);

// What a scalar event reads as in the value tree. Core tags give their kind; other tags give a
// Tagged value around what the scalar reads as without its tag. On failure the message, for example
// "invalid value: string \"maybe\", expected a boolean".
std::expected<Value, std::string> resolve_scalar(const Event& scalar);

// The duplicate-entry message for a repeated key, by what the key reads as: "duplicate entry with
// null key", "duplicate entry with key `true`", "duplicate entry with key 5", "duplicate entry with
// key \"name\"" (escaped as in debug_quoted), and "duplicate entry in YAML map" for any other key.
std::string duplicate_entry_message(const Value& key);
// The same message for a repeated key event; a plain key that is a boolean word names the boolean.
std::string duplicate_key_message(const Event& key);

// A float in the written form of this layer: shortest round-trip digits, "1.0" for whole values,
// ".nan", ".inf" and "-.inf" for the non-finite values.
std::string float_text(double x);

}  // namespace corvane::yaml
