#pragma once
// HMAC signatures of webhook bodies and Ed25519 signatures over a value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "assertions/outcome.hpp"
#include "core/hmac.hpp"

namespace corvane::config {
struct Test;
struct VerifySignature;
}

namespace corvane::assertions {

using crypto::HmacDigest;
using crypto::hmac_bytes;
using crypto::hmac_digest_for_name;

// Constant-time equality of two byte strings of the same length; false for different lengths.
bool bytes_equal_ct(std::string_view a, std::string_view b);

// The failure of a check whose key (the setting named, as a configuration writes it) is empty:
// an HMAC under no key bytes is one anyone can make, so nothing verifies under it. `what` is what
// the check verifies ("token", "signature", "code").
std::string empty_key_refusal(std::string_view setting, std::string_view what);

// Fails closed on an empty secret, after the digest name and before the received signature is
// looked at.
std::expected<void, std::string> verify_hmac_signature(std::string_view secret,
                                                       std::string_view body,
                                                       std::string_view algorithm,
                                                       std::string_view received,
                                                       const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& encoding);

// Adds "verify_signature" or one of its failure texts to the outcome.
void check_ed25519_signature(const config::VerifySignature& operand,
                             const boost::json::value& target, const config::Test& test,
                             TestOutcome& outcome);

}  // namespace corvane::assertions
