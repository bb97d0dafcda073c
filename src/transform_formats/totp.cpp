#include "transform_formats/totp.hpp"

#include <cctype>
#include <chrono>

#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "config/types/transform_totp.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/signing.hpp"

namespace corvane::transform_formats {

namespace {

std::string trimmed_lower(std::string_view s) {
  std::string out(text::trim_unicode_whitespace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_totp_secret(std::string_view secret,
                                                           const std::optional<std::string>& encoding) {
  const std::string enc = trimmed_lower(encoding.value_or("base32"));
  if (enc == "base32") {
    std::string out;
    std::uint32_t bits = 0;
    int pending = 0;
    std::size_t i = 0;
    while (i < secret.size()) {
      auto cp = text::decode_utf8_at(secret, i);
      std::size_t len = cp ? cp->length : 1;
      char32_t c = cp ? cp->value : static_cast<unsigned char>(secret[i]);
      i += len;
      if ((cp && text::is_unicode_whitespace(c)) || c == U'-' || c == U'=') continue;
      int v = -1;
      if (c >= U'A' && c <= U'Z') v = static_cast<int>(c - U'A');
      if (c >= U'a' && c <= U'z') v = static_cast<int>(c - U'a');
      if (c >= U'2' && c <= U'7') v = static_cast<int>(c - U'2') + 26;
      if (v < 0) {
        return std::unexpected("'" + std::string(secret.substr(i - len, len)) +
                               "' is not a base32 character");
      }
      bits = (bits << 5) | static_cast<std::uint32_t>(v);
      pending += 5;
      if (pending >= 8) {
        out.push_back(static_cast<char>((bits >> (pending - 8)) & 0xFF));
        pending -= 8;
        bits &= (1u << pending) - 1;
      }
    }
    return out;
  }
  if (enc == "hex") {
    std::string_view s = text::trim_unicode_whitespace(secret);
    if (s.size() % 2) return std::unexpected(std::string("hex secret has an odd number of characters"));
    std::string out;
    for (std::size_t k = 0; k < s.size(); k += 2) {
      auto digit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c))
                   ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                   : -1;
      };
      int hi = digit(s[k]);
      int lo = digit(s[k + 1]);
      if (hi < 0 || lo < 0) {
        return std::unexpected(std::string("hex secret: invalid digit found in string"));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  if (enc == "ascii" || enc == "utf8" || enc == "raw") return std::string(secret);
  return std::unexpected("unsupported secret encoding '" + enc + "' — use base32, hex or ascii");
}

std::expected<TotpParams, std::string> totp_params(std::optional<std::uint32_t> digits,
                                                   std::optional<std::uint64_t> period,
                                                   const std::optional<std::string>& algorithm) {
  TotpParams p;
  p.digits = digits.value_or(6);
  if (p.digits < 6 || p.digits > 10) {
    return std::unexpected("digits must be between 6 and 10, got " + std::to_string(p.digits));
  }
  p.period = period.value_or(30);
  if (p.period == 0) return std::unexpected(std::string("period must be at least 1 second"));
  const std::string alg = trimmed_lower(algorithm.value_or("sha1"));
  if (alg == "sha1") {
    p.digest = EVP_sha1();
  } else if (alg == "sha256") {
    p.digest = EVP_sha256();
  } else if (alg == "sha512") {
    p.digest = EVP_sha512();
  } else {
    return std::unexpected("unsupported TOTP algorithm '" + alg +
                           "' — use sha1, sha256 or sha512");
  }
  return p;
}

std::string totp_code(std::string_view secret, std::uint64_t counter, std::uint32_t digits,
                      const EVP_MD* digest) {
  std::string message(8, '\0');
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xFF);
    counter >>= 8;
  }
  const std::string tag = hmac_bytes(digest, secret, message);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(tag[i])); };
  const std::size_t offset = byte(tag.size() - 1) & 0x0F;
  const std::uint32_t value = ((byte(offset) & 0x7F) << 24) | (byte(offset + 1) << 16) |
                              (byte(offset + 2) << 8) | byte(offset + 3);
  std::uint64_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(value % modulus);
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  return code;
}

KindResult apply_totp(const config::TransformTotp& t, boost::json::value& data) {
  auto secret = decode_totp_secret(t.secret, t.encoding);
  if (!secret) return std::unexpected(secret.error());
  auto params = totp_params(t.digits, t.period, t.algorithm);
  if (!params) return std::unexpected(params.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t counter = now < 0 ? 0 : static_cast<std::uint64_t>(now) / params->period;
  store_under_key(data, t.key,
                  boost::json::string(totp_code(*secret, counter, params->digits, params->digest)));
  return {};
}

}  // namespace corvane::transform_formats
