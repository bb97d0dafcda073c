/*
 * Decides whether a server's host key is accepted, by hashing the presented key and comparing the
 * result with a configured fingerprint. Both sides are normalized first, so the way a pin is
 * written matters less than its digest.
 */
#include "sftp/host_key.hpp"

#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::sftp {

namespace {
constexpr std::string_view kTarget = "corvane_sftp";
constexpr std::string_view kPrefix = "SHA256:";
}  // namespace

std::string fingerprint_of_key_blob(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string_view bytes(reinterpret_cast<const char*>(digest), sizeof digest);
  return std::string(kPrefix) + base64::encode(bytes, base64::standard_no_pad);
}

// White space goes first, since it would hide the prefix and the padding: ` SHA256:abc= ` becomes
// `abc`. Letter case is kept because it carries meaning in Base64.
std::string normalize_fingerprint(std::string_view text) {
  std::string_view s = text::trim_unicode_whitespace(text);
  while (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
  while (s.ends_with('=')) s.remove_suffix(1);
  return std::string(s);
}

bool fingerprints_match(std::string_view a, std::string_view b) {
  return normalize_fingerprint(a) == normalize_fingerprint(b);
}

bool check_host_key(const HostKeyPolicy& policy, std::string_view key_blob) {
  // This setting wins over a pinned fingerprint, which is then not compared at all. With neither
  // configured, the key is refused without a log entry.
  if (policy.accept_any) {
    CORVANE_WARN(kTarget,
                 "sftp: accept_any_host_key is set \u2014 the server's identity is not being "
                 "verified");
    return true;
  }
  if (!policy.pinned_fingerprint) return false;
  const std::string actual = fingerprint_of_key_blob(key_blob);
  if (fingerprints_match(*policy.pinned_fingerprint, actual)) return true;
  CORVANE_ERROR(kTarget, "sftp: host key does not match the pinned fingerprint",
                {"expected", std::string_view(*policy.pinned_fingerprint)},
                {"actual", std::string_view(actual)});
  return false;
}

}  // namespace corvane::sftp
