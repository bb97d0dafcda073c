#pragma once
// HMAC helpers shared by the signing kinds.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <openssl/types.h>

namespace corvane::transform_formats {

// "sha1", "sha256" or "sha512" exactly; otherwise "unsupported HMAC algorithm: <name>".
std::expected<const EVP_MD*, std::string> hmac_digest_for_name(std::string_view name);

// The raw HMAC tag of `message` under `key`.
std::string hmac_bytes(const EVP_MD* md, std::string_view key, std::string_view message);

// A compact HS256 JWS of the claims with the header {"typ":"JWT","alg":"HS256"}.
std::string mint_hs256_token(const boost::json::object& claims, std::string_view secret);

}  // namespace corvane::transform_formats
