/*
 * Builds the fixed texts of reading errors and notes where a message quotes the value that was
 * read. An Unexpected keeps what was met as a kind plus either 64 raw bits or a view of text owned
 * elsewhere, so it must not outlive that text. The invalid_type and invalid_value builders place
 * its description between a lead and an expectation. The places they record count from the first
 * character of the message and without_value cuts out that span, so wording and offsets have to
 * change together.
 */
#include "config/reading/error.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/json_write.hpp"

namespace corvane::config {

Unexpected Unexpected::signed_int(std::int64_t i) {
  // The cast keeps the bit pattern: -1 is stored as 18446744073709551615, and text() casts it back
  // to -1 because the kind is Signed.
  return Unexpected(Kind::Signed, static_cast<std::uint64_t>(i));
}

// bit_cast stores the pattern, not a converted number, so 2.5, -0.0 and NaN all survive the trip
// through the integer field.
Unexpected Unexpected::floating(double f) { return Unexpected(Kind::Float, std::bit_cast<std::uint64_t>(f)); }

std::string Unexpected::text() const {
  switch (kind_) {
    case Kind::Bool: return bits_ ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", bits_);
    case Kind::Signed: return fmt::format("integer `{}`", static_cast<std::int64_t>(bits_));
    case Kind::Float: return fmt::format("floating point `{}`", float_text(std::bit_cast<double>(bits_)));
    case Kind::Char: return fmt::format("character `{}`", str_);
    // found_instead counts on this exact opening, `string "`, and on one closing quote.
    case Kind::Str: return "string " + debug_quoted(str_);
    case Kind::Bytes: return "byte array";
    case Kind::Unit: return "unit value";
    case Kind::Option: return "Option value";
    case Kind::NewtypeStruct: return "newtype struct";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Enum: return "enum";
    case Kind::UnitVariant: return "unit variant";
    case Kind::NewtypeVariant: return "newtype variant";
    case Kind::TupleVariant: return "tuple variant";
    case Kind::StructVariant: return "struct variant";
    case Kind::Other: return std::string(str_);
  }
  return {};
}

// An empty list gives an empty text, which is why the callers below handle that case with wording
// of their own.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the `< 0x20` test below
    // and break a UTF-8 sequence apart.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F) are not printable either.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string out = json::plain_decimal(f);
  // Keeps a whole double distinct from an integer in messages: "2" becomes "2.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string without_value(std::string_view message, const std::optional<QuotedValue>& value) {
  // The first size test ensures that the subtraction cannot wrap, as a sum of `at` and `size`
  // could. A place outside the message leaves the text as it is.
  if (!value || value->at > message.size() || value->size > message.size() - value->at) {
    return std::string(message);
  }
  std::string out(message.substr(0, value->at));
  out += "<redacted>";
  out.append(message.substr(value->at + value->size));
  return out;
}

namespace {

// "<lead>: <found>, expected <expected>"; a string found is the value the message quotes, the
// text between the quotes of `string "..."`.
ReadError found_instead(std::string_view lead, const Unexpected& found, std::string_view expected) {
  const std::string shown = found.text();
  ReadError error{fmt::format("{}: {}, expected {}", lead, shown, expected)};
  if (found.kind() == Unexpected::Kind::Str) {
    constexpr std::string_view kOpen = "string \"";
    // The 2 stands for ": ". For "invalid type" and the string abc, the value starts at 12 + 2 + 8
    // = 22 and its size is 12 - 8 - 1 = 3. The size comes from the shown text because escapes can
    // make it longer than the string itself.
    error.value = QuotedValue{lead.size() + 2 + kOpen.size(), shown.size() - kOpen.size() - 1};
  }
  return error;
}

}  // namespace

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  return found_instead("invalid type", found, expected);
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return found_instead("invalid value", found, expected);
}

ReadError invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  ReadError error{expected.empty()
                      ? fmt::format("unknown variant `{}`, there are no variants", variant)
                      : fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
  // The word is inserted unescaped, so its own size is right; it starts at 17.
  error.value = QuotedValue{std::string_view("unknown variant `").size(), variant.size()};
  return error;
}

ReadError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  ReadError error{expected.empty() ? fmt::format("unknown field `{}`, there are no fields", field)
                                   : fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
  error.kind = ReadError::Kind::UnknownField;
  return error;
}

ReadError missing_field(std::string_view field) { return {fmt::format("missing field `{}`", field)}; }

ReadError duplicate_field(std::string_view field) { return {fmt::format("duplicate field `{}`", field)}; }

}  // namespace corvane::config
