#include "core/byte_encoding.hpp"

#include "core/base64.hpp"
#include "core/unicode_text.hpp"

namespace corvane {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::expected<std::string, std::string> encode_bytes(std::string_view bytes,
                                                     std::optional<std::string_view> encoding) {
  std::string name(text::trim_unicode_whitespace(encoding.value_or("hex")));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "hex") return hex_lower(bytes);
  if (name == "base64") return base64::encode(bytes, base64::standard);
  if (name == "base64url") return base64::encode(bytes, base64::url_safe_no_pad);
  return std::unexpected("unsupported encoding '" + name +
                         "' \xE2\x80\x94 use hex, base64 or base64url");
}

}  // namespace corvane
