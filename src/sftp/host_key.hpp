#pragma once
// The host-key decision of an SFTP connection. The server's key is judged by us, never by a
// known-hosts file: it is accepted when its SHA-256 fingerprint matches the pinned one, or when
// the action accepts any key (with a warning on every check). Nothing is remembered between runs.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sftp {

struct HostKeyPolicy {
  std::optional<std::string> pinned_fingerprint;
  bool accept_any = false;
};

// "SHA256:" and the unpadded standard Base64 of the SHA-256 digest of the key blob (the key in its
// SSH wire encoding): the form that ssh-keygen -lf prints.
std::string fingerprint_of_key_blob(std::string_view blob);

// Surrounding Unicode white space removed, then every leading "SHA256:" (case-sensitive), then
// every trailing "=". Nothing else changes.
std::string normalize_fingerprint(std::string_view text);
bool fingerprints_match(std::string_view a, std::string_view b);

// Accept or refuse the presented key (its blob). Logs the accept-any warning, or the mismatch
// error with the configured and the presented fingerprints.
bool check_host_key(const HostKeyPolicy& policy, std::string_view key_blob);

}  // namespace corvane::sftp
