#pragma once
// The check of a received time-based one-time code within a window of steps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/totp.hpp"

namespace corvane::config {
struct IsValidTotpConfig;
}

namespace corvane::assertions {

using crypto::decode_totp_secret;
using crypto::HmacDigest;
using crypto::totp_code;
using crypto::totp_counter;
using crypto::totp_params;
using crypto::TotpParams;

// Whether the target is a code of a step within the skew of the current one; `unix_seconds` is the
// current time. Secret bytes that are empty (an empty text, or one its encoding reads as no bytes)
// fail before anything else is looked at.
std::expected<bool, std::string> verify_totp(const config::IsValidTotpConfig& config,
                                             const boost::json::value& target,
                                             std::string_view secret, std::int64_t unix_seconds);

}  // namespace corvane::assertions
