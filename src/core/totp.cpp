/*
 * Turns a shared secret and its settings into one-time codes: decode_totp_secret yields the raw
 * key bytes, totp_params fills in defaults and checks ranges, and totp_code computes the HMAC of a
 * time step and cuts it to decimal digits. The first two report bad input as error text. totp_code
 * checks nothing, so its digit count has to be in range already. No state is kept between calls.
 */
#include "core/totp.hpp"

#include <fmt/format.h>

#include "core/byte_encoding.hpp"
#include "core/unicode_text.hpp"

namespace corvane::crypto {

namespace {

std::string trimmed_lower(std::string_view text) {
  return text::ascii_lower(text::trim_unicode_whitespace(text));
}

}  // namespace

std::expected<std::string, std::string> decode_totp_secret(
    std::string_view secret, const std::optional<std::string>& encoding) {
  const auto name = trimmed_lower(encoding ? std::string_view(*encoding) : "base32");
  if (name == "base32") {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t pos = 0;
    while (pos < secret.size()) {
      auto cp = text::decode_utf8_at(secret, pos);
      // A malformed byte counts as U+FFFD with length one, so the loop still advances and the byte
      // is rejected below.
      const char32_t c = cp ? cp->value : 0xFFFD;
      const std::size_t length = cp ? cp->length : 1;
      pos += length;
      if (text::is_unicode_whitespace(c) || c == '-' || c == '=') continue;
      int v = -1;
      if (c >= 'A' && c <= 'Z')
        v = static_cast<int>(c - 'A');
      else if (c >= 'a' && c <= 'z')
        v = static_cast<int>(c - 'a');
      else if (c >= '2' && c <= '7')
        v = static_cast<int>(c - '2' + 26);
      if (v < 0) {
        std::string shown;
        if (cp)
          text::append_utf8(shown, c);
        else
          shown = "\xEF\xBF\xBD";
        return std::unexpected(fmt::format("'{}' is not a base32 character", shown));
      }
      // Bits already written out stay in the buffer until they shift off the top; at most 12 low
      // bits are pending, and the mask picks eight of them.
      buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
        bits -= 8;
      }
    }
    // Leftover bits that fill no byte are dropped: "MY" gives 01100 11000, hence the byte 0x66 and
    // two bits discarded.
    return out;
  }
  if (name == "hex") {
    const auto text = text::trim_unicode_whitespace(secret);
    if (text.size() % 2 != 0) {
      return std::unexpected(std::string("hex secret has an odd number of characters"));
    }
    auto bytes = decode_hex(text);
    if (!bytes) return std::unexpected(std::string("hex secret: invalid digit found in string"));
    return std::move(*bytes);
  }
  // The secret is taken byte for byte here, surrounding blanks included.
  if (name == "ascii" || name == "utf8" || name == "raw") return std::string(secret);
  return std::unexpected(
      fmt::format("unsupported secret encoding '{}' — use base32, hex or ascii", name));
}

std::expected<TotpParams, std::string> totp_params(std::optional<std::uint32_t> digits,
                                                   std::optional<std::uint64_t> period,
                                                   const std::optional<std::string>& algorithm) {
  TotpParams p;
  p.digits = digits.value_or(6);
  if (p.digits < 6 || p.digits > 10) {
    return std::unexpected(fmt::format("digits must be between 6 and 10, got {}", p.digits));
  }
  p.period = period.value_or(30);
  if (p.period == 0) return std::unexpected(std::string("period must be at least 1 second"));
  const auto name = trimmed_lower(algorithm ? std::string_view(*algorithm) : "sha1");
  if (name == "sha1")
    p.digest = HmacDigest::Sha1;
  else if (name == "sha256")
    p.digest = HmacDigest::Sha256;
  else if (name == "sha512")
    p.digest = HmacDigest::Sha512;
  else {
    return std::unexpected(
        fmt::format("unsupported TOTP algorithm '{}' — use sha1, sha256 or sha512", name));
  }
  return p;
}

std::string totp_code(std::string_view secret, std::uint64_t counter, std::uint32_t digits,
                      HmacDigest digest) {
  char message[8];
  // Big-endian: counter 1 becomes seven zero bytes, then 0x01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<char>(counter & 0xFF);
    counter >>= 8;
  }
  const auto tag = hmac_bytes(digest, secret, std::string_view(message, 8));
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside even SHA-1's
  // 20-byte tag.
  const auto offset = static_cast<std::size_t>(tag.back() & 0x0F);
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(tag[i]));
  };
  const std::uint32_t value = ((byte(offset) & 0x7F) << 24) | (byte(offset + 1) << 16) |
                              (byte(offset + 2) << 8) | byte(offset + 3);
  // Ten digits need 10^10, which exceeds 32 bits. The value itself stays below 2^31, so a
  // ten-digit code starts with 0, 1 or 2.
  std::uint64_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return fmt::format("{:0{}}", value % modulus, digits);
}

}  // namespace corvane::crypto
