#pragma once
// The one TLS policy of the process, for every TLS client and server it runs: TLS 1.2 and 1.3
// only, forward-secret key exchange (ECDHE, or TLS 1.3's own) and AEAD ciphers only.
//
// Two ways in: `install_process_policy` makes it OpenSSL's default for every TLS context created
// afterwards anywhere in the process, which is the only way to reach the libraries that build
// their own contexts without a setting for suites or groups (the PostgreSQL client above all);
// `apply_to_context` sets it again on a context of our own, after anything else that touched it.
// libcurl replaces the default cipher list with its own, so its transfers take the policy
// through their options (`core/tls_policy_curl.hpp`).

#include <expected>
#include <string>

struct ssl_ctx_st;

namespace corvane::tls {

// Protocol versions, in OpenSSL's (and libpq's and MariaDB's) spelling.
inline constexpr char kMinVersion[] = "TLSv1.2";
inline constexpr char kMaxVersion[] = "TLSv1.3";

// TLS 1.3 suites, in order of preference.
inline constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

// TLS 1.2 suites: ECDHE with ECDSA certificates, then with RSA ones; each with AES-256-GCM,
// AES-128-GCM and ChaCha20-Poly1305.
inline constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// Key-exchange groups, in order of preference. OpenSSL 3.0 has no hybrid post-quantum group, so
// X25519 comes first.
inline constexpr char kGroups[] = "X25519:P-256:P-384";

// Makes the policy the default of every TLS context created from now on in the process. Call it
// at start, before any thread creates a TLS context; once it succeeded, later calls change
// nothing.
std::expected<void, std::string> install_process_policy();

// Sets the policy on one context (client or server).
std::expected<void, std::string> apply_to_context(ssl_ctx_st* context);

}  // namespace corvane::tls
