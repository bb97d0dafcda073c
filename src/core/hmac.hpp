#pragma once
// HMAC tags over the three digests that signing, verification and one-time codes accept, the
// plain SHA-256 digest in hexadecimal, and Ed25519 signature checks.

#include <expected>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace corvane::crypto {

enum class HmacDigest { Sha1, Sha256, Sha512 };

// "sha1", "sha256" or "sha512" exactly; "unsupported HMAC algorithm: <name>" otherwise.
std::expected<HmacDigest, std::string> hmac_digest_for_name(std::string_view name);

// OpenSSL's message digest of a digest name.
const EVP_MD* hmac_md(HmacDigest digest);

// The raw HMAC tag of `message` under `key` (an empty key is allowed).
std::string hmac_bytes(const EVP_MD* md, std::string_view key, std::string_view message);
std::string hmac_bytes(HmacDigest digest, std::string_view key, std::string_view message);

// Whether a presented secret (a token, a password) equals the expected one. The time taken
// depends on neither text: both are hashed and the digests compared in constant time.
bool secrets_equal(std::string_view presented, std::string_view expected);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` under the raw 32-byte
// `public_key`; false for keys or signatures of another length.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

}  // namespace corvane::crypto
