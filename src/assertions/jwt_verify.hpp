#pragma once
// Verification of JSON Web Tokens against a shared secret, a PEM public key or a cached JWK Set:
// the algorithm is bound to the key's family (no "none", no HMAC with a public key), `exp` is
// required and `nbf` (when present) checked, both with 60 seconds of leeway, `iss` and `aud` are
// checked when configured. Every token the node verifies comes here: console JWTs, MCP tokens and
// `is_valid_jwt` checks alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::config {
struct JwtConfig;
}

namespace corvane::assertions {

class OwnerJwks;

// The token's claims object, or the error text. `jwks` may be null (then a JWKS key source fails
// with "JWKS not loaded for ..."); `now_seconds` is the current Unix time. A token whose `nbf`
// lies more than 60 seconds ahead fails with "ImmatureSignature", one whose `nbf` is no number
// with "Invalid claim: nbf". An empty shared secret verifies no token: it fails with a text that
// names the setting (`is_valid_jwt`, `is_valid_jwt.secret`).
std::expected<boost::json::value, std::string> verify_jwt_token(std::string_view token,
                                                                const config::JwtConfig& config,
                                                                const OwnerJwks* jwks,
                                                                std::int64_t now_seconds);

// `typ` of the unverified claims when it is a string, with `jti` when that is a string too.
struct JwtParts {
  std::string typ;
  std::optional<std::string> jti;
};
std::optional<JwtParts> decode_jwt_parts(std::string_view token);

}  // namespace corvane::assertions
