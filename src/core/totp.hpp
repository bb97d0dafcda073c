#pragma once
// Time-based one-time codes (RFC 6238 over the HOTP truncation of RFC 4226): the shared secret's
// bytes, the settings and the code of one time step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/hmac.hpp"

namespace corvane::crypto {

struct TotpParams {
  HmacDigest digest = HmacDigest::Sha1;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
};

// The secret's bytes by its encoding (trimmed, case-insensitive): base32 (the default; white
// space, "-" and "=" skipped), hex, or ascii/utf8/raw.
std::expected<std::string, std::string> decode_totp_secret(
    std::string_view secret, const std::optional<std::string>& encoding);

// Digits 6 to 10 (default 6), a period of at least one second (default 30) and the algorithm
// sha1 (default), sha256 or sha512 (trimmed, case-insensitive).
std::expected<TotpParams, std::string> totp_params(std::optional<std::uint32_t> digits,
                                                   std::optional<std::uint64_t> period,
                                                   const std::optional<std::string>& algorithm);

// The code of one time step, `digits` decimal digits with leading zeros.
std::string totp_code(std::string_view secret, std::uint64_t counter, std::uint32_t digits,
                      HmacDigest digest);

// The time step of a Unix time in whole seconds; times before 1970 are step 0.
inline std::uint64_t totp_counter(std::int64_t unix_seconds, std::uint64_t period) {
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / period;
}

}  // namespace corvane::crypto
