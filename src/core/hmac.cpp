/*
 * Wraps OpenSSL's digest, HMAC and Ed25519 calls. An algorithm name becomes an enum value in
 * hmac_digest_for_name, which hmac_md maps to the digest that hmac_bytes uses. The remaining
 * functions stand apart from that path, and no state is kept between calls.
 */
#include "core/hmac.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/byte_encoding.hpp"

namespace corvane::crypto {

std::expected<HmacDigest, std::string> hmac_digest_for_name(std::string_view name) {
  if (name == "sha1") return HmacDigest::Sha1;
  if (name == "sha256") return HmacDigest::Sha256;
  if (name == "sha512") return HmacDigest::Sha512;
  return std::unexpected("unsupported HMAC algorithm: " + std::string(name));
}

const EVP_MD* hmac_md(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Sha1:
      return EVP_sha1();
    case HmacDigest::Sha256:
      return EVP_sha256();
    case HmacDigest::Sha512:
      // SHA-512 is returned after the switch, so a new enumerator needs its own case or it would
      // get SHA-512 as well.
      break;
  }
  return EVP_sha512();
}

std::string hmac_bytes(const EVP_MD* md, std::string_view key, std::string_view message) {
  // Sized for the longest digest; HMAC sets the length actually used, such as 20 bytes for SHA-1
  // or 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const char empty = 0;
  HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hmac_bytes(HmacDigest digest, std::string_view key, std::string_view message) {
  return hmac_bytes(hmac_md(digest), key, message);
}

bool secrets_equal(std::string_view presented, std::string_view expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int a_length = 0, b_length = 0;
  EVP_Digest(presented.data(), presented.size(), a, &a_length, EVP_sha256(), nullptr);
  EVP_Digest(expected.data(), expected.size(), b, &b_length, EVP_sha256(), nullptr);
  return a_length == b_length && CRYPTO_memcmp(a, b, a_length) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The digest is raw bytes that may include zeros, so the view is given its size of 32 instead of
  // relying on a terminator.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  // Raw bytes are wanted: a key written as 64 hexadecimal digits is refused here, before any
  // OpenSSL object is made.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must be null, because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 is verified in one call over the whole message. The result is compared with 1 because
  // errors may be negative, which would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace corvane::crypto
