/*
 * Converts bytes to hexadecimal, percent-encoded or Base64 text, and hexadecimal text back to
 * bytes. The encoder chosen by name normalises that name first, then hands the bytes to the
 * hexadecimal routine here or to the Base64 module.
 */
#include "core/byte_encoding.hpp"

#include "core/base64.hpp"
#include "core/unicode_text.hpp"

namespace corvane {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would make the shift below index outside the digits.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: C3 A9 gives
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first because the loop reads text[i + 1] without a bounds test.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::expected<std::string, std::string> encode_bytes(std::string_view bytes,
                                                     std::optional<std::string_view> encoding) {
  // Only an absent name means "hex". The error message quotes the normalised name, so "Base32" is
  // reported as 'base32'.
  const std::string name =
      text::ascii_lower(text::trim_unicode_whitespace(encoding.value_or("hex")));
  if (name == "hex") return hex_lower(bytes);
  if (name == "base64") return base64::encode(bytes, base64::standard);
  if (name == "base64url") return base64::encode(bytes, base64::url_safe_no_pad);
  return std::unexpected("unsupported encoding '" + name +
                         "' \xE2\x80\x94 use hex, base64 or base64url");
}

}  // namespace corvane
