#pragma once
// Time-based one-time codes: decoding the shared secret, the code of one time step and the check
// of a received code within a window of steps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "assertions/signature_checks.hpp"

namespace corvane::config {
struct IsValidTotpConfig;
}

namespace corvane::assertions {

struct TotpParams {
  HmacDigest digest = HmacDigest::Sha1;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
};

std::expected<std::string, std::string> decode_totp_secret(
    std::string_view secret, const std::optional<std::string>& encoding);

std::expected<TotpParams, std::string> totp_params(std::optional<std::uint32_t> digits,
                                                   std::optional<std::uint64_t> period,
                                                   const std::optional<std::string>& algorithm);

std::string totp_code(std::string_view secret, std::uint64_t counter, std::uint32_t digits,
                      HmacDigest digest);

// The time step of a Unix time in whole seconds.
inline std::uint64_t totp_counter(std::int64_t unix_seconds, std::uint64_t period) {
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / period;
}

// Whether the target is a code of a step within the skew of the current one; `unix_seconds` is the
// current time.
std::expected<bool, std::string> verify_totp(const config::IsValidTotpConfig& config,
                                             const boost::json::value& target,
                                             std::string_view secret, std::int64_t unix_seconds);

}  // namespace corvane::assertions
