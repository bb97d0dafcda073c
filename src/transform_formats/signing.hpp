#pragma once
// HMAC helpers shared by the signing kinds.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/hmac.hpp"

namespace corvane::transform_formats {

using crypto::hmac_bytes;
using crypto::hmac_digest_for_name;

// A compact HS256 JWS of the claims with the header {"typ":"JWT","alg":"HS256"}.
std::string mint_hs256_token(const boost::json::object& claims, std::string_view secret);

}  // namespace corvane::transform_formats
