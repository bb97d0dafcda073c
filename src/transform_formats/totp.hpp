#pragma once
// Time-based one-time codes (RFC 6238 over the HOTP truncation of RFC 4226).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace corvane::transform_formats {

struct TotpParams {
  const EVP_MD* digest = nullptr;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
};

// The secret's bytes by its encoding: base32 (default), hex, or ascii/utf8/raw.
std::expected<std::string, std::string> decode_totp_secret(std::string_view secret,
                                                           const std::optional<std::string>& encoding);

std::expected<TotpParams, std::string> totp_params(std::optional<std::uint32_t> digits,
                                                   std::optional<std::uint64_t> period,
                                                   const std::optional<std::string>& algorithm);

// The code of one time step, `digits` decimal digits with leading zeros.
std::string totp_code(std::string_view secret, std::uint64_t counter, std::uint32_t digits,
                      const EVP_MD* digest);

}  // namespace corvane::transform_formats
