/*
 * Turns a token and a configuration into verified claims or an error text. verify_jwt_token picks
 * the key source and the algorithm, builds a Key from configured bytes, PEM text or a cached JWK,
 * and hands both to verify_with, which checks algorithm, signature, times, issuer and audience in
 * that order. Algorithms are passed around as pointers or references into one constant table, and
 * their identity is compared by address. Nothing here fetches a JWK Set, so the set must already
 * be cached when a token is checked. decode_jwt_parts stands apart: it reads two claims without
 * any signature check.
 */
#include "assertions/jwt_verify.hpp"

#include <array>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "assertions/jwks_cache.hpp"
#include "assertions/signature_checks.hpp"
#include "config/types/jwt_config.hpp"
#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/jwt_parts.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

// The family decides which kind of key fits, how the signature bytes are prepared and which
// padding is set. RS* and PS* share the RSA key type but differ in padding, hence two families.
enum class Family { Hmac, Rsa, RsaPss, Ec, Ed };

struct Algorithm {
  std::string_view name;
  Family family;
  // Null for EdDSA, since Ed25519 does its own hashing and OpenSSL wants no digest named. It is
  // also compared by address to choose the HMAC digest.
  const EVP_MD* (*md)();
  int ec_bits;  // field size of the ES curves
};

// The whole list of accepted names: "none", or any other name without a row, is refused at lookup.
// An added row needs matching cases in key_fits and verify_signature_bytes, and an added ES curve
// also one in key_from_jwk.
const std::array<Algorithm, 12> algorithms{{
    {"HS256", Family::Hmac, EVP_sha256, 0},
    {"HS384", Family::Hmac, EVP_sha384, 0},
    {"HS512", Family::Hmac, EVP_sha512, 0},
    {"ES256", Family::Ec, EVP_sha256, 256},
    {"ES384", Family::Ec, EVP_sha384, 384},
    {"RS256", Family::Rsa, EVP_sha256, 0},
    {"RS384", Family::Rsa, EVP_sha384, 0},
    {"RS512", Family::Rsa, EVP_sha512, 0},
    {"PS256", Family::RsaPss, EVP_sha256, 0},
    {"PS384", Family::RsaPss, EVP_sha384, 0},
    {"PS512", Family::RsaPss, EVP_sha512, 0},
    {"EdDSA", Family::Ed, nullptr, 0},
}};

// The match is exact and case-sensitive, so "hs256" finds nothing. The result points into the
// table and stays valid for the life of the process; callers must pass that element on and not a
// copy, because verify_with compares addresses.
const Algorithm* find_algorithm(std::string_view name) {
  for (const auto& a : algorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes ownership: EVP_PKEY_free runs when the last copy of the pointer goes, so the caller must
// not free the key itself.
PkeyPtr wrap(EVP_PKEY* p) { return PkeyPtr(p, EVP_PKEY_free); }

// A verification key: HMAC bytes or an asymmetric public key.
struct Key {
  // The string holds raw secret bytes, the pointer a public key. Which one is present is what
  // keeps HMAC and asymmetric algorithms apart in key_fits.
  std::variant<std::string, PkeyPtr> material;
};

// Must hold before verify_signature_bytes runs, as that function takes the variant's member by
// family and std::get throws on the wrong one.
bool key_fits(const Key& key, const Algorithm& alg) {
  if (alg.family == Family::Hmac) return std::holds_alternative<std::string>(key.material);
  const auto* pkey = std::get_if<PkeyPtr>(&key.material);
  if (!pkey) return false;
  switch (alg.family) {
    case Family::Rsa:
    case Family::RsaPss:
      return EVP_PKEY_is_a(pkey->get(), "RSA");
    case Family::Ec:
      // The key size ties the curve to the algorithm: a P-384 key reports 384 bits, so it fits
      // ES384 and is refused for ES256, whose row says 256.
      return EVP_PKEY_is_a(pkey->get(), "EC") && EVP_PKEY_get_bits(pkey->get()) == alg.ec_bits;
    case Family::Ed:
      return EVP_PKEY_is_a(pkey->get(), "ED25519");
    // Hmac has already returned above, so this refuses a family that has no case of its own.
    default:
      return false;
  }
}

// The algorithm's family names the key type the decoder may produce, so an RSA key in the PEM text
// fails here when the algorithm is ES256. The size of an EC key is not looked at here; key_fits
// does that later.
std::expected<PkeyPtr, std::string> read_pem_key(std::string_view pem, const Algorithm& alg) {
  const char* type = alg.family == Family::Ec ? "EC" : alg.family == Family::Ed ? "ED25519" : "RSA";
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, type, EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      OSSL_DECODER_CTX_free);
  if (!ctx) return std::unexpected(std::string("InvalidKeyFormat"));
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t length = pem.size();
  // The decoder advances data and lowers length as it reads, which is why both are local copies
  // and not the view's own fields.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || !raw) {
    return std::unexpected(std::string("InvalidKeyFormat"));
  }
  return wrap(raw);
}

std::expected<std::string, std::string> b64url(std::string_view text) { return jwt::decode_part(text); }

// Builds a public key of the named type from the pushed parameters. The builder keeps pointers to
// big numbers and strings until OSSL_PARAM_BLD_to_param copies them here, so the caller's values
// must still be alive during this call.
std::expected<PkeyPtr, std::string> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !raw) {
    return std::unexpected(std::string("InvalidKeyFormat"));
  }
  return wrap(raw);
}

// Converts one key of a set by its kty. Bad Base64url text returns the decoder's error; an
// unsupported type or curve, or values OpenSSL does not take, return "InvalidKeyFormat".
std::expected<Key, std::string> key_from_jwk(const Jwk& jwk) {
  // An "oct" key becomes secret bytes. On the JWK Set path HMAC algorithms are refused beforehand,
  // so such a key then fails key_fits and ends as "InvalidAlgorithm".
  if (jwk.kty == "oct") {
    auto k = b64url(jwk.k);
    if (!k) return std::unexpected(k.error());
    return Key{std::move(*k)};
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (jwk.kty == "RSA") {
    auto n = b64url(jwk.n);
    if (!n) return std::unexpected(n.error());
    auto e = b64url(jwk.e);
    if (!e) return std::unexpected(e.error());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()),
                  nullptr),
        BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()),
                  nullptr),
        BN_free);
    // Empty text decodes to no bytes, which BN_bin2bn reads as zero, so this also catches a JWK
    // whose n or e was left empty.
    if (!bn_n || !bn_e || BN_is_zero(bn_n.get()) || BN_is_zero(bn_e.get())) {
      return std::unexpected(std::string("InvalidKeyFormat"));
    }
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    auto pkey = pkey_from_params("RSA", bld.get());
    if (!pkey) return std::unexpected(pkey.error());
    return Key{std::move(*pkey)};
  }
  if (jwk.kty == "EC") {
    // Just the two curves that have a row in the algorithm table are mapped to OpenSSL's group
    // names.
    const char* group = jwk.crv == "P-256"   ? "prime256v1"
                        : jwk.crv == "P-384" ? "secp384r1"
                                             : nullptr;
    if (!group) return std::unexpected(std::string("InvalidKeyFormat"));
    auto x = b64url(jwk.x);
    if (!x) return std::unexpected(x.error());
    auto y = b64url(jwk.y);
    if (!y) return std::unexpected(y.error());
    // Coordinates have a fixed width, 32 bytes for P-256 and 48 for P-384. A P-256 x sent as 31
    // bytes with its leading zero dropped is refused; joined as it is, it would shift the border
    // between x and y.
    const std::size_t width = jwk.crv == "P-256" ? 32 : 48;
    if (x->size() != width || y->size() != width)
      return std::unexpected(std::string("InvalidKeyFormat"));
    // Uncompressed point form: the byte 4, then x, then y, so 1 + 32 + 32 = 65 bytes for P-256.
    // The string must outlive pkey_from_params, since the builder only points at it.
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    auto pkey = pkey_from_params("EC", bld.get());
    if (!pkey) return std::unexpected(pkey.error());
    return Key{std::move(*pkey)};
  }
  if (jwk.kty == "OKP" && jwk.crv == "Ed25519") {
    auto x = b64url(jwk.x);
    if (!x) return std::unexpected(x.error());
    // OpenSSL checks the length itself: an Ed25519 public key is 32 bytes, and any other size
    // gives null.
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
    if (!raw) return std::unexpected(std::string("InvalidKeyFormat"));
    return Key{wrap(raw)};
  }
  // Reached by any other kty, and by an OKP key whose curve is not Ed25519.
  return std::unexpected(std::string("InvalidKeyFormat"));
}

// Raw r || s of a JWS ECDSA signature as the DER form OpenSSL verifies.
std::optional<std::string> ecdsa_der(std::string_view raw, int bits) {
  // Rounds bits up to whole bytes: 256 gives 32 and 384 gives 48, so the raw signature must be
  // exactly 64 or 96 bytes. A signature already in DER form normally fails this length test.
  const std::size_t width = static_cast<std::size_t>((bits + 7) / 8);
  if (raw.size() != 2 * width) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(width),
                        nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + width),
                        static_cast<int>(width), nullptr);
  // On success sig owns r and s, and freeing sig frees them too. On failure they still belong to
  // this function, so all three are freed; the free functions accept null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which has to be released with
  // OPENSSL_free once copied.
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Expects a key that key_fits has accepted for this algorithm. HMAC is recomputed and compared;
// the other families go through OpenSSL's verify call. A malformed signature and an OpenSSL error
// both count as a mismatch.
bool verify_signature_bytes(const Key& key, const Algorithm& alg, std::string_view message,
                            std::string_view signature) {
  if (alg.family == Family::Hmac) {
    const auto& secret = std::get<std::string>(key.material);
    const auto digest = alg.md == EVP_sha256 ? HmacDigest::Sha256 : HmacDigest::Sha512;
    std::string expected;
    // HS384 calls OpenSSL directly, while hmac_bytes serves SHA-256 and SHA-512; the digest chosen
    // above is not used in this branch.
    if (alg.md == EVP_sha384) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      HMAC(EVP_sha384(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
      expected.assign(reinterpret_cast<const char*>(out), length);
    } else {
      expected = hmac_bytes(digest, secret, message);
    }
    return bytes_equal_ct(expected, signature);
  }
  const auto& pkey = std::get<PkeyPtr>(key.material);
  // Declared outside the branch because signature is a view that is pointed at this string below
  // and read at the end of the function.
  std::string der;
  if (alg.family == Family::Ec) {
    auto converted = ecdsa_der(signature, alg.ec_bits);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed here and must not be used
  // after ctx is gone.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md ? alg.md() : nullptr, nullptr,
                                   pkey.get()) != 1) {
    return false;
  }
  if (alg.family == Family::RsaPss) {
    // The salt must be as long as the digest, 32 bytes for PS256, as the JWS algorithms define it.
    // A PSS signature with another salt length does not verify.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return false;
    }
  } else if (alg.family == Family::Rsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // The one-shot call is required for Ed25519, which has no incremental verify. It returns 0 for a
  // mismatch and may return a negative value on error, so the result is compared with 1 instead of
  // being used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

using jwt::decode_json_part;
using jwt::split_token;

// What the checks need from a token's header. After a successful decode_header alg is never null.
struct Header {
  const Algorithm* alg = nullptr;
  std::optional<std::string> kid;
};

// The header is read before any signature check, so its values are merely the token's own claim;
// verify_with compares the algorithm with the chosen one.
std::expected<Header, std::string> decode_header(std::string_view part) {
  auto value = decode_json_part(part);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object())
    return std::unexpected(std::string("JSON error: the header is not an object"));
  const auto& obj = value->get_object();
  Header header;
  const auto* alg = obj.if_contains("alg");
  if (!alg) return std::unexpected(std::string("JSON error: missing field `alg`"));
  if (!alg->is_string()) return std::unexpected(std::string("JSON error: `alg` is not a string"));
  header.alg = find_algorithm(alg->get_string());
  if (!header.alg) {
    return std::unexpected(
        fmt::format("JSON error: unknown variant `{}`", std::string_view(alg->get_string())));
  }
  // A null kid counts as absent; a number or other type fails the whole header.
  if (const auto* kid = obj.if_contains("kid")) {
    if (kid->is_string())
      header.kid = std::string(kid->get_string());
    else if (!kid->is_null())
      return std::unexpected(std::string("JSON error: `kid` is not a string"));
  }
  return header;
}

// A claim that is a string must be the expected one; a list of strings must hold it.
bool claim_accepts(const bj::value* claim, const std::string& expected) {
  if (!claim) return true;
  if (claim->is_string()) return claim->get_string() == expected;
  if (claim->is_array()) {
    bool all_strings = true;
    for (const auto& v : claim->get_array()) all_strings = all_strings && v.is_string();
    if (!all_strings) return true;
    for (const auto& v : claim->get_array()) {
      if (v.get_string() == expected) return true;
    }
    return false;
  }
  return true;
}

// Clock skew allowed around `exp` and `nbf`, in seconds.
constexpr long double kLeewaySeconds = 60;

// The common end of every key source. alg must be an element of the algorithm table, and iss and
// aud are compared only when they are set. The claims are not decoded until the signature has
// matched.
std::expected<bj::value, std::string> verify_with(std::string_view token, const Key& key,
                                                  const Algorithm& alg,
                                                  const std::optional<std::string>& iss,
                                                  const std::optional<std::string>& aud,
                                                  std::int64_t now_seconds) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string("Invalid token"));
  auto header = decode_header(parts->header);
  if (!header) return std::unexpected(header.error());
  // Only the one algorithm chosen from the configuration is accepted, and only with a key of
  // its own family: a token cannot pick HMAC over a public key or name no algorithm.
  if (header->alg != &alg || !key_fits(key, alg))
    return std::unexpected(std::string("InvalidAlgorithm"));
  auto signature = b64url(parts->signature);
  if (!signature) return std::unexpected(signature.error());
  if (!verify_signature_bytes(key, alg, parts->message, *signature)) {
    return std::unexpected(std::string("InvalidSignature"));
  }
  auto claims = decode_json_part(parts->claims);
  if (!claims) return std::unexpected(claims.error());
  if (!claims->is_object())
    return std::unexpected(std::string("JSON error: the claims are not an object"));
  const auto& obj = claims->get_object();
  const auto* exp = obj.if_contains("exp");
  std::uint64_t exp_value = 0;
  // A JSON integer may be held as signed or unsigned, so both forms are read. A negative,
  // fractional or text exp gets the same error as a missing one.
  if (exp && exp->is_uint64()) {
    exp_value = exp->get_uint64();
  } else if (exp && exp->is_int64() && exp->get_int64() >= 0) {
    exp_value = static_cast<std::uint64_t>(exp->get_int64());
  } else {
    return std::unexpected(std::string("Missing required claim: exp"));
  }
  // Floating-point arithmetic avoids wrap-around for huge exp values and for a small clock value.
  // With now at 1000 the limit is 940: an exp of 940 still passes and 939 is expired.
  if (static_cast<long double>(exp_value) < static_cast<long double>(now_seconds) - kLeewaySeconds) {
    return std::unexpected(std::string("ExpiredSignature"));
  }
  // A token not valid yet is refused like an expired one, with the same leeway for clock skew.
  if (const auto* nbf = obj.if_contains("nbf")) {
    // The type test comes first because to_number throws on a value that is no number. Unlike exp,
    // fractions and negative values are allowed; with now at 1000 an nbf of 1060 passes and 1061
    // is refused.
    if (!nbf->is_number()) return std::unexpected(std::string("Invalid claim: nbf"));
    if (nbf->to_number<long double>() > static_cast<long double>(now_seconds) + kLeewaySeconds) {
      return std::unexpected(std::string("ImmatureSignature"));
    }
  }
  if (iss && !claim_accepts(obj.if_contains("iss"), *iss)) {
    return std::unexpected(std::string("Issuer invalid"));
  }
  if (aud && !claim_accepts(obj.if_contains("aud"), *aud)) {
    return std::unexpected(std::string("Audience invalid"));
  }
  // obj refers into claims, so the move has to come after the last check that reads it.
  return std::move(*claims);
}

}  // namespace

// Key sources are tried in a fixed order: secret, public_key, jwks_url. When several are set, the
// first decides alone and the others are not a fallback if it fails.
std::expected<bj::value, std::string> verify_jwt_token(std::string_view token,
                                                       const config::JwtConfig& config,
                                                       const OwnerJwks* jwks,
                                                       std::int64_t now_seconds) {
  // The plain string form means HS256 with no issuer or audience to compare; signature, exp and
  // nbf are still checked.
  if (const auto* secret = std::get_if<std::string>(&config)) {
    if (secret->empty()) return std::unexpected(empty_key_refusal("is_valid_jwt", "token"));
    return verify_with(token, Key{*secret}, *find_algorithm("HS256"), std::nullopt, std::nullopt,
                       now_seconds);
  }
  const auto& c = std::get<config::JwtVerifyConfig>(config);
  if (c.secret) {
    const Algorithm* alg = find_algorithm(c.alg.value_or("HS256"));
    // Reading c.alg is valid here: the default HS256 is in the table, so a failed lookup means a
    // configured name.
    if (!alg) return std::unexpected(fmt::format("unsupported jwt alg: {}", *c.alg));
    if (alg->family != Family::Hmac)
      return std::unexpected(std::string("secret requires an HS* algorithm"));
    if (c.secret->empty()) {
      return std::unexpected(empty_key_refusal("is_valid_jwt.secret", "token"));
    }
    return verify_with(token, Key{*c.secret}, *alg, c.iss, c.aud, now_seconds);
  }
  if (c.public_key) {
    // There is no default for a PEM key, since one RSA key fits six algorithms of the table and
    // the token must not choose among them.
    if (!c.alg) return std::unexpected(std::string("alg is required with public_key"));
    const Algorithm* alg = find_algorithm(*c.alg);
    if (!alg) return std::unexpected(fmt::format("unsupported jwt alg: {}", *c.alg));
    if (alg->family == Family::Hmac) {
      return std::unexpected(std::string("public_key requires an RS*/PS*/ES*/EdDSA algorithm"));
    }
    auto pkey = read_pem_key(*c.public_key, *alg);
    if (!pkey) return std::unexpected("invalid public_key: " + pkey.error());
    return verify_with(token, Key{std::move(*pkey)}, *alg, c.iss, c.aud, now_seconds);
  }
  if (c.jwks_url) {
    // The header is decoded here to find the kid, and once more in verify_with, which works from
    // the token alone.
    auto parts = split_token(token);
    if (!parts) return std::unexpected(std::string("invalid token header: InvalidToken"));
    auto header = decode_header(parts->header);
    if (!header) return std::unexpected("invalid token header: " + header.error());
    if (!header->kid)
      return std::unexpected(std::string("token has no kid; cannot select a JWKS key"));
    // The shared pointer keeps the set alive while jwk points into it, even if the cache drops the
    // entry meanwhile.
    auto set = jwks ? jwks->get(*c.jwks_url) : nullptr;
    if (!set) return std::unexpected(fmt::format("JWKS not loaded for {}", *c.jwks_url));
    const Jwk* jwk = nullptr;
    for (const auto& k : set->keys) {
      // Keys without a kid are passed over, and the first match wins when two keys carry the same
      // kid.
      if (k.kid && *k.kid == *header->kid) {
        jwk = &k;
        break;
      }
    }
    if (!jwk) return std::unexpected(fmt::format("no JWKS key for kid {}", *header->kid));
    // Without a configured alg the token's own one is used. The binding to the key then rests on
    // refusing HMAC below and on key_fits: a token saying ES256 that selects an RSA key ends as
    // "InvalidAlgorithm".
    const Algorithm* alg = header->alg;
    if (c.alg) {
      alg = find_algorithm(*c.alg);
      if (!alg) return std::unexpected(fmt::format("unsupported jwt alg: {}", *c.alg));
    }
    // Applies to a configured name as well as to the token's, and comes before the JWK is
    // converted.
    if (alg->family == Family::Hmac) {
      return std::unexpected(std::string("jwks_url requires an asymmetric algorithm"));
    }
    auto key = key_from_jwk(*jwk);
    if (!key) return std::unexpected("invalid JWKS key: " + key.error());
    return verify_with(token, *key, *alg, c.iss, c.aud, now_seconds);
  }
  return std::unexpected(
      std::string("is_valid_jwt requires one of: secret, public_key, or jwks_url"));
}

// Neither the signature nor exp is looked at, so the result says what the token claims and proves
// nothing. A token without a text typ gives no result, while a missing or non-text jti just leaves
// that field empty.
std::optional<JwtParts> decode_jwt_parts(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  const auto second = rest.find('.');
  // For "a.b.c" rest is "b.c" and the claims part is "b". With a single dot, as in "a.b",
  // everything after it is taken, so a token without a signature part can be read too.
  auto claims_part = second == std::string_view::npos ? rest : rest.substr(0, second);
  auto bytes = base64::decode(claims_part, base64::url_safe_no_pad);
  if (!bytes) return std::nullopt;
  auto value = json::read_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* typ = value->get_object().if_contains("typ");
  const auto* jti = value->get_object().if_contains("jti");
  if (!typ || !typ->is_string()) return std::nullopt;
  JwtParts parts{std::string(typ->get_string()), std::nullopt};
  if (jti && jti->is_string()) parts.jti = std::string(jti->get_string());
  return parts;
}

}  // namespace corvane::assertions
