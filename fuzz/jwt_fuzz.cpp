// libFuzzer target for JSON Web Tokens: the first part of the input is a token, the second a JWK
// Set document. Against a fixed secret and fixed public keys no token verifies (nobody here holds
// their private halves); against the set read from the input, a token verifies or fails with a
// message. Reading the set, and the unverified parts, never crash.

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "assertions/jwks_cache.hpp"
#include "assertions/jwt_verify.hpp"
#include "config/types/jwt_config.hpp"
#include "fuzz_support.hpp"

namespace as = corvane::assertions;
namespace cfg = corvane::config;
using corvane::fuzz::check;

namespace {

constexpr std::int64_t now_s = 1'700'000'000;
constexpr std::string_view jwks_url = "https://keys.example/jwks.json";

// Public halves of keys whose private halves were thrown away.
constexpr const char* ec_p256 = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEI0R49z4+dnlxzCVMVYWodrrFI3G7
IVy14Ffz8Z38Ijjl0isyFSi3FO/qqgDtwvjI9zpYPNrn8IkrlwrG9Z7Mzw==
-----END PUBLIC KEY-----
)";
constexpr const char* rsa_2048 = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAxRWE21rkbETLSvY6vonK
dqZ9RtynSDnk0OAsUnYoDHXt3hzfMl/dEkICJDOvU8QX/jacy4MyCuR6ttwFkbfv
yJZD8ru0y6hO+VF2DAOyihbKET/BGPz0zoArY569zHFgSsvBo9ISJ7dZQ2zmgeNE
0tt7z0vvVXlCRDE8SHYMmfwM0T4JcxLR5+wLA2Sy1jXpd+6lEhHxVdCrLKomBUGm
f5hDVKRtWK/WfcHWvNLBlEfPGchYyOaHtDX80lp6CuZ5Uh7rySdANsGrYT6rUc/n
JGLRwABHtw16dqDVzTSLFskCts4RdqgowBlImD72oXnBJZmz5NOlZNpn0FMsyN8D
IwIDAQAB
-----END PUBLIC KEY-----
)";
constexpr const char* ed25519 = R"(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAqoxhEfKAw88mZ1OHUroYLOy8qzte+nUXQDmEH/M1HI8=
-----END PUBLIC KEY-----
)";

cfg::JwtConfig pem(const char* key, std::optional<std::string> alg) {
  cfg::JwtVerifyConfig c;
  c.public_key = key;
  c.alg = std::move(alg);
  return cfg::JwtConfig(std::move(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  const std::string_view token = parts[0];
  (void)as::decode_jwt_parts(token);

  static const std::vector<cfg::JwtConfig> fixed = [] {
    std::vector<cfg::JwtConfig> configs;
    configs.emplace_back(std::string("s3cret"));
    cfg::JwtVerifyConfig hs512;
    hs512.secret = "s3cret";
    hs512.alg = "HS512";
    hs512.iss = "issuer-a";
    hs512.aud = "aud-a";
    configs.emplace_back(std::move(hs512));
    configs.push_back(pem(ec_p256, "ES256"));
    configs.push_back(pem(rsa_2048, "RS256"));
    configs.push_back(pem(rsa_2048, "PS384"));
    configs.push_back(pem(ed25519, "EdDSA"));
    return configs;
  }();
  for (const auto& config : fixed) {
    auto claims = as::verify_jwt_token(token, config, nullptr, now_s);
    check(!claims.has_value(), "a token verified without its key", token);
    check(!claims.error().empty(), "empty JWT error", token);
  }

  auto set = as::parse_jwk_set(parts[1]);
  if (!set) {
    check(!set.error().empty(), "empty JWK Set error", parts[1]);
    return 0;
  }
  as::JwksCache cache;
  const auto owner = corvane::Owner::node();
  cache.put(owner, std::string(jwks_url), std::make_shared<const as::JwkSet>(std::move(*set)));
  const as::OwnerJwks keys(cache, owner);
  for (std::optional<std::string> alg :
       {std::optional<std::string>(), std::optional<std::string>("RS256"),
        std::optional<std::string>("ES256"), std::optional<std::string>("HS256")}) {
    cfg::JwtVerifyConfig c;
    c.jwks_url = std::string(jwks_url);
    c.alg = alg;
    auto claims = as::verify_jwt_token(token, cfg::JwtConfig(std::move(c)), &keys, now_s);
    if (claims) {
      check(claims->is_object(), "verified claims are not an object", token);
    } else {
      check(!claims.error().empty(), "empty JWT error", token);
    }
  }
  return 0;
}
