#pragma once
// The encoder behind the template functions that turn bytes into text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_lower(std::string_view bytes);

// Percent-encodes every byte except the unreserved ASCII letters, digits and "-._~" (and "/" when
// `keep_slash`), with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Pairs of hexadecimal digits of either case; nothing for an odd length or any other character.
std::optional<std::string> decode_hex(std::string_view text);

// Encodes `bytes` by the encoding name ("hex" when none; trimmed of white space, ASCII letters
// lower-cased): "hex", "base64" (standard alphabet, "=" padding) or "base64url" (URL-safe
// alphabet, no padding). Any other name fails with
// "unsupported encoding '<name>' — use hex, base64 or base64url".
std::expected<std::string, std::string> encode_bytes(std::string_view bytes,
                                                     std::optional<std::string_view> encoding);

}  // namespace corvane
