#pragma once
// HMAC signatures of webhook bodies and Ed25519 signatures over a value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "assertions/outcome.hpp"

namespace corvane::config {
struct VerifySignature;
}

namespace corvane::assertions {

enum class HmacDigest { Sha1, Sha256, Sha512 };

// "sha1", "sha256" or "sha512" exactly; "unsupported HMAC algorithm: {name}" otherwise.
std::expected<HmacDigest, std::string> hmac_digest_for_name(std::string_view name);

// HMAC of a message; the tag bytes.
std::string hmac_bytes(HmacDigest digest, std::string_view key, std::string_view message);

// Constant-time equality of two byte strings of the same length; false for different lengths.
bool bytes_equal_ct(std::string_view a, std::string_view b);

std::expected<void, std::string> verify_hmac_signature(std::string_view secret,
                                                       std::string_view body,
                                                       std::string_view algorithm,
                                                       std::string_view received,
                                                       const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& encoding);

// Adds "verify_signature" or one of its failure texts to the outcome.
void check_ed25519_signature(const config::VerifySignature& operand,
                             const boost::json::value& target, TestOutcome& outcome);

// Pairs of hex digits of either case; nothing on any other text.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace corvane::assertions
