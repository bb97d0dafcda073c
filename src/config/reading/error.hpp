#pragma once
// Reading errors of the configuration readers and the fixed texts they are built from.
//
// Every reader fails with one `ReadError`. Its message is built from the texts below; the source a
// reader reads from (YAML text, JSON text, ...) then adds its location once, on the way out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::config {

// Where a message quotes the value that was read (the text of a string, the word of an unknown
// variant): its first character in the message and its length.
struct QuotedValue {
  std::size_t at = 0;
  std::size_t size = 0;
};

struct ReadError {
  // What went wrong, where a caller decides on it: unknown_field makes UnknownField, the rest Other.
  enum class Kind : std::uint8_t { Other, UnknownField };

  std::string message;
  // Whether a source has already added its location to `message`; enclosing readers leave a
  // located message as it is.
  bool located = false;
  // The path of the innermost value that failed, where the reading tracks one ("." for the root).
  std::optional<std::string> path;
  // The value `message` quotes, if it quotes one; whoever adds text before the message moves it.
  std::optional<QuotedValue> value;
  Kind kind = Kind::Other;
};

// The message with the value it quotes written "<redacted>"; the message as it is when it quotes
// none. What a configuration's author may not see of a value is dropped this way.
std::string without_value(std::string_view message, const std::optional<QuotedValue>& value);
// The place of a quoted value once `prefix` characters stand before its message.
inline std::optional<QuotedValue> moved(std::optional<QuotedValue> value, std::size_t prefix) {
  if (value) value->at += prefix;
  return value;
}

using Status = std::expected<void, ReadError>;

inline std::unexpected<ReadError> fail(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

// What a reader met where it expected something else, written as in the messages:
// "boolean `true`", "integer `5`", "floating point `2.0`", "string \"abc\"", "unit value", "map"...
class Unexpected {
 public:
  enum class Kind : std::uint8_t {
    Bool, Unsigned, Signed, Float, Char, Str, Bytes, Unit, Option, NewtypeStruct, Seq, Map, Enum,
    UnitVariant, NewtypeVariant, TupleVariant, StructVariant, Other
  };

  static Unexpected boolean(bool b) { return Unexpected(Kind::Bool, b ? 1 : 0); }
  static Unexpected unsigned_int(std::uint64_t u) { return Unexpected(Kind::Unsigned, u); }
  static Unexpected signed_int(std::int64_t i);
  static Unexpected floating(double f);
  static Unexpected str(std::string_view s) { return Unexpected(Kind::Str, s); }
  static Unexpected bytes() { return Unexpected(Kind::Bytes); }
  static Unexpected unit() { return Unexpected(Kind::Unit); }
  static Unexpected option() { return Unexpected(Kind::Option); }
  static Unexpected seq() { return Unexpected(Kind::Seq); }
  static Unexpected map() { return Unexpected(Kind::Map); }
  static Unexpected enumeration() { return Unexpected(Kind::Enum); }
  static Unexpected unit_variant() { return Unexpected(Kind::UnitVariant); }
  static Unexpected newtype_variant() { return Unexpected(Kind::NewtypeVariant); }
  static Unexpected struct_variant() { return Unexpected(Kind::StructVariant); }
  // A description given by the source itself, such as "null" for a JSON null.
  static Unexpected other(std::string_view text) { return Unexpected(Kind::Other, text); }

  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  explicit Unexpected(Kind k) : kind_(k) {}
  Unexpected(Kind k, std::uint64_t bits) : kind_(k), bits_(bits) {}
  Unexpected(Kind k, std::string_view s) : kind_(k), str_(s) {}

  Kind kind_;
  std::uint64_t bits_ = 0;
  std::string_view str_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// A string literal as messages write it: double quotes, backslash escapes for quotes, backslashes
// and control characters.
std::string debug_quoted(std::string_view s);

// A double as messages write it: plain decimal digits, ".0" added to whole values; "inf", "-inf",
// "NaN" for the non-finite values.
std::string float_text(double f);

ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::size_t len, std::string_view expected);
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// Of kind UnknownField.
ReadError unknown_field(std::string_view field, std::span<const std::string_view> expected);
ReadError missing_field(std::string_view field);
ReadError duplicate_field(std::string_view field);

}  // namespace corvane::config
