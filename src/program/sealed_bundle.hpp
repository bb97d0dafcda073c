#pragma once
// Sealed configuration bundles: a JSON settings file encrypted with a fresh AES-256-GCM key that
// is itself wrapped with the built-in RSA public key (PKCS#1 v1.5), stored as Base64 of
//   [u32 LE key length N][wrapped key: N][nonce: 12][ciphertext + tag: >= 16].
// Opening needs the matching PKCS#8 private key in ./cx-external-prod-private.pem.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/sealed_config.hpp"

namespace corvane::program {

inline constexpr std::string_view kBundlePrivateKeyFile = "./cx-external-prod-private.pem";

// The PEM text of the built-in public key.
std::expected<std::string, std::string> builtin_public_key_pem();

// Seals `plaintext` under the public key (PEM of a SubjectPublicKeyInfo); returns the bundle text.
std::expected<std::string, std::string> seal_bundle(std::string_view public_key_pem,
                                                    std::string_view plaintext);

// Opens a bundle text with the private key (PEM of PKCS#8) and parses its JSON value. Errors are
// the fatal messages: "Base64 decode failed: ...", "RSA decryption failed: ...",
// "AES decryption failed: ...", "Failed to parse JSON: ..." and the length, key-length and UTF-8
// errors.
std::expected<boost::json::value, std::string> open_bundle(std::string_view private_key_pem,
                                                           std::string_view bundle_text);

// The opened bundle's value for the life of the process, read under the shared lock (kept in
// core so that every layer can read it).
using core::DecryptedConfig;
using core::decrypted_config;

// Reads the private key file and the bundle at `path`, opens it and stores its value. Any failure
// writes the message to standard error and ends the process with status 101.
void decrypt_config_envelope(const std::string& path);

// Seals the file at `path` under the built-in public key into `path` + ".encrypted". Any failure
// writes the message to standard error and ends the process with status 101.
void encrypt_config_envelope(const std::string& path);

// The non-fatal forms of the two operations, for callers that report failures themselves.
std::expected<boost::json::value, std::string> open_bundle_file(const std::string& key_path,
                                                                const std::string& path);
std::expected<void, std::string> seal_file(std::string_view public_key_pem,
                                           const std::string& path);

}  // namespace corvane::program
