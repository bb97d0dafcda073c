#pragma once
// A pull cursor over JSON text: the caller asks for one value, element, key or closing bracket at a
// time, so a record reader can walk a document field by field without building a tree. Every
// failure is a JsonReadError carrying the message and the position where the cursor stood.
//
// Positions: lines count from 1; the column is the number of bytes of the current line read so far.
// A cursor reports a failure either at the last byte it consumed (`error`) or at the byte it is
// looking at (`peek_error`); at the end of the text both give the column after the last byte, so an
// empty text fails at line 1 column 0.
//
// Nesting: every array or object opened takes one level of the depth budget and the closing bracket
// gives it back; opening a container with one level left fails with "recursion limit exceeded" at
// the opening bracket. With the default budget of 128, 127 nested containers read and the 128th
// fails.
//
// Whitespace is space, tab, line feed and carriage return. Strings must be valid UTF-8; escapes are
// decoded, and a \u escape of a surrogate must form a pair.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

struct JsonReadError {
  std::string message;  // the bare message, e.g. "trailing comma"
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C".
  std::string text() const;
  bool operator==(const JsonReadError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// What kind of value starts at the cursor.
enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One value token. Scalars are complete; for arrays and objects only the opening bracket has been
// read. Numbers: an integer that fits is Int64 when negative and UInt64 otherwise; "-0", integers
// beyond 64 bits and every number with a fraction or an exponent are Double.
struct JsonToken {
  enum class Type : std::uint8_t {
    Null, Bool, Int64, UInt64, Double, String, ArrayBegin, ObjectBegin
  };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double number = 0.0;
  // The decoded text of a String. It points into the input when the string holds no escape, else
  // into the cursor's own buffer; either way it stays valid only until the next call on the cursor.
  std::string_view string;
};

class JsonCursor {
 public:
  static constexpr std::uint32_t default_depth_budget = 128;

  // The text must outlive the cursor.
  explicit JsonCursor(std::string_view text, std::uint32_t depth_budget = default_depth_budget);

  // Skips whitespace and tells what the next value is without consuming it. Fails with "EOF while
  // parsing a value" at the end and "expected value" on a byte that starts no value.
  JsonResult<JsonKind> peek_kind();

  // Reads the next value: a whole scalar, or the opening bracket of an array or object (which takes
  // a depth level). Continue an array with next_element and an object with next_key.
  JsonResult<JsonToken> next_value();

  // Inside an array: true when another element follows (read it with next_value or skip_value, then
  // call next_element again); false when the closing bracket is next, to be consumed by end_array.
  // "[1,]" fails with "trailing comma" at the bracket.
  JsonResult<bool> next_element();

  // Closes the current array and gives its depth level back. Called after next_element said false,
  // it consumes "]". A reader that wants no more elements may call it early: a further element then
  // fails with "trailing characters" at its first byte, and a lone comma before "]" with "trailing
  // comma".
  JsonResult<void> end_array();

  // Inside an object: the next member's key, or no key when the closing brace is next (consume it
  // with end_object). The colon is left unread so that a reader can judge the key first; call
  // read_colon before reading the member's value. The key view follows the rules of
  // JsonToken::string. "{"a":1,}" fails with "trailing comma" at the brace.
  JsonResult<std::optional<std::string_view>> next_key();
  JsonResult<void> read_colon();

  // Closes the current object and gives its depth level back; like end_array, a reader may call it
  // early, and whatever is not the closing brace then fails.
  JsonResult<void> end_object();

  // Reads and drops one whole value, checking it exactly as next_value and the container calls do.
  JsonResult<void> skip_value();

  // After the top-level value: only whitespace may remain, else "trailing characters" at the first
  // other byte.
  JsonResult<void> finish();

  // Where the cursor stands: the position of the last byte consumed, and of the next byte.
  JsonPosition position() const { return position_of(pos_); }
  JsonPosition peek_position() const { return position_of(pos_ < text_.size() ? pos_ + 1 : pos_); }

  // A failure at position() or at peek_position(), for readers that judge values themselves.
  JsonReadError error(std::string message) const;
  JsonReadError peek_error(std::string message) const;

  std::size_t offset() const { return pos_; }
  // Whether nothing of the text is left; a failure that stands here is one of its end ("EOF ...").
  bool at_end() const { return pos_ >= text_.size(); }
  std::uint32_t depth_remaining() const { return depth_remaining_; }

 private:
  int skip_whitespace();
  JsonResult<void> read_ident(std::string_view rest);
  JsonResult<void> read_number(bool negative, JsonToken& token);
  JsonResult<std::string_view> read_string();
  JsonResult<void> read_escape();
  JsonResult<std::uint32_t> read_hex4();
  JsonResult<void> open_container();
  JsonPosition position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::uint32_t depth_remaining_;
  bool container_start_ = false;  // the last token opened a container, so no comma is due yet
  std::string scratch_;           // decoded text of strings with escapes
};

}  // namespace corvane::json
