#pragma once
// Base64 of RFC 4648 in the two alphabets the engine uses. Decoding is strict: only symbols of the
// alphabet, no white space, "=" only as trailing padding, and the unused low bits of the last
// symbol must be zero. The padding rule is part of the configuration so that every decoder the
// engine needs is one call. Byte sequences are held in std::string.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::base64 {

enum class Alphabet {
  Standard,  // "+" and "/"
  UrlSafe,   // "-" and "_"
};

enum class Padding {
  Canonical,    // encoding pads; decoding requires exactly the "=" that the length calls for
  None,         // encoding writes no "="; decoding refuses any
  Indifferent,  // encoding pads; decoding accepts the canonical padding or none
};

struct Config {
  Alphabet alphabet = Alphabet::Standard;
  Padding padding = Padding::Canonical;
};

// Standard alphabet with canonical padding: the engine's default Base64.
inline constexpr Config standard{Alphabet::Standard, Padding::Canonical};
// Standard alphabet without padding.
inline constexpr Config standard_no_pad{Alphabet::Standard, Padding::None};
// URL-safe alphabet without padding (JWT parts, "base64url").
inline constexpr Config url_safe_no_pad{Alphabet::UrlSafe, Padding::None};

std::string encode(std::string_view bytes, Config config = standard);

// The decoded bytes, or one of the decoder's messages:
//   "Invalid symbol {byte}, offset {offset}." - a byte outside the alphabet ("=" inside the
//       text included), its value in decimal and its zero-based offset;
//   "Invalid input length: {n}" - one symbol left over in the last group, n counting the
//       symbols read;
//   "Invalid last symbol {byte}, offset {offset}." - the last symbol carries non-zero unused bits;
//   "Invalid padding" - "=" missing or present against the configuration.
std::expected<std::string, std::string> decode(std::string_view text, Config config = standard);

}  // namespace corvane::base64
