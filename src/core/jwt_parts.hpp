#pragma once
// The parts of a compact JWT (header "." claims "." signature) and the reading of its JSON parts,
// shared by the verifier of `is_valid_jwt` and the `read_jwt` transform. Nothing here checks a
// signature or a claim.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::jwt {

struct TokenParts {
  std::string_view header, claims, signature;
  std::string_view message;  // header "." claims: what the signature signs
};

// The parts, split at the first and the last dot; none when the token has fewer than two dots.
std::optional<TokenParts> split_token(std::string_view token);

// The bytes of a Base64url part (no padding), or "Base64 error: <decoder message>".
std::expected<std::string, std::string> decode_part(std::string_view part);

// The JSON of a header or claims part, or "Base64 error: ..." / "JSON error: <parser message>".
std::expected<boost::json::value, std::string> decode_json_part(std::string_view part);

}  // namespace corvane::jwt
