#pragma once
// RSASSA-PKCS1-v1_5 with SHA-256 over a PEM private key: the signature of Google's JWT-bearer
// assertions (RS256) and of V4 signed URLs. Messages never quote key text.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::object_storage {

// The raw signature bytes, or "the private key is not an RSA private key in PEM form" /
// "signing failed".
std::expected<std::string, std::string> rsa_sha256_sign(std::string_view private_key_pem,
                                                         std::string_view message);

// The compact JWS of RS256: base64url(header) "." base64url(claims) "." base64url(signature),
// the JSON texts written in their members' order.
std::expected<std::string, std::string> rs256_jws(const boost::json::object& header,
                                                  const boost::json::object& claims,
                                                  std::string_view private_key_pem);

}  // namespace corvane::object_storage
