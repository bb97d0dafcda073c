// The add_jwt and hmac kinds.

#include <chrono>

#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "config/types/add_jwt.hpp"
#include "config/types/hmac_sign.hpp"
#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/duration_text.hpp"
#include "core/json_write.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/signing.hpp"

namespace corvane::transform_formats {

// The signature covers the exact encoded text "header.claims", so that text is built once and
// reused in the result. The parts use unpadded URL-safe Base64, as the compact form requires.
std::string mint_hs256_token(const boost::json::object& claims, std::string_view secret) {
  std::string signing_input =
      base64::encode(R"({"typ":"JWT","alg":"HS256"})", base64::url_safe_no_pad) + "." +
      base64::encode(json::to_text(boost::json::value(claims)), base64::url_safe_no_pad);
  std::string signature = hmac_bytes(EVP_sha256(), secret, signing_input);
  return signing_input + "." + base64::encode(signature, base64::url_safe_no_pad);
}

KindResult apply_add_jwt(const config::AddJWT& t, boost::json::value& data) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative time, so it is refused before any claim is
  // built.
  if (now.count() < 0) return std::unexpected(std::string("second time provided was later than self"));
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto lifetime = parse_duration(t.exp.value_or("7d"), http_durations);
  if (!lifetime) return std::unexpected(lifetime.error());

  // The two standard claims go in first and the configured data after them, so a data member named
  // "iss" or "exp" replaces the value set here.
  boost::json::object claims;
  claims["iss"] = "Corvane";
  // The default "7d" adds 604800 seconds. Capping the lifetime at half of INT64_MAX keeps the sum
  // from overflowing for a huge configured duration.
  claims["exp"] = static_cast<std::int64_t>(now_secs) +
                  static_cast<std::int64_t>(std::min<std::uint64_t>(lifetime->seconds, INT64_MAX / 2));
  if (const auto* s = t.data.if_string(); s && *s == "all") {
    if (const auto* obj = data.if_object()) {
      for (const auto& m : *obj) claims.insert_or_assign(m.key(), m.value());
    }
  } else if (const auto* arr = t.data.if_array()) {
    for (const auto& element : *arr) {
      std::string_view path = element.is_string() ? std::string_view(element.get_string()) : "";
      // A claim is named by the whole path text, and a path that finds no value is left out
      // without an error.
      if (auto v = value_at_simple_path(data, path)) claims.insert_or_assign(path, std::move(*v));
    }
  } else if (const auto* obj = t.data.if_object()) {
    for (const auto& m : *obj) claims.insert_or_assign(m.key(), m.value());
  }
  set_member(data, t.key, boost::json::string(mint_hs256_token(claims, t.secret)));
  return {};
}

KindResult apply_hmac(const config::HmacSign& t, boost::json::value& data) {
  // An unknown algorithm or encoding returns before set_member, so `data` changes only when the
  // signature is ready. Without an encoding the tag is written as lowercase hex.
  auto digest = hmac_digest_for_name(t.algorithm.value_or("sha256"));
  if (!digest) return std::unexpected(digest.error());
  std::string tag = hmac_bytes(*digest, t.secret, t.data);
  std::string text;
  if (!t.encoding || *t.encoding == "hex") {
    text = hex_lower(tag);
  } else if (*t.encoding == "base64") {
    text = base64::encode(tag, base64::standard);
  } else {
    return std::unexpected("unsupported HMAC signature encoding: " + *t.encoding);
  }
  set_member(data, t.key, boost::json::string(text));
  return {};
}

}  // namespace corvane::transform_formats
