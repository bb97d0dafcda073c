#pragma once
// Google credential documents: a service-account key file or one of the other credential kinds
// of the same JSON format, parsed from a `GoogleCredential`'s `json` text or `file`. Printed
// forms never show the private key, client secret or refresh token.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "config/types/google_credential.hpp"
#include "object_storage/storage_options.hpp"

namespace corvane::object_storage {

struct ServiceAccountKey {
  std::string type;
  std::optional<std::string> client_email;
  std::optional<std::string> private_key;  // PEM text
  std::optional<std::string> project_id;
  std::optional<std::string> private_key_id;
  std::optional<std::string> auth_uri;
  std::optional<std::string> token_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> refresh_token;
  std::optional<std::string> audience;
  std::optional<std::string> subject_token_type;
  std::optional<std::string> token_url;
  std::optional<std::string> token_info_url;
  std::optional<std::string> service_account_impersonation_url;
  std::optional<std::string> quota_project_id;
  std::optional<std::string> workforce_pool_user_project;
  std::optional<boost::json::object> service_account_impersonation;
  std::optional<std::vector<std::string>> delegates;
  std::optional<boost::json::object> credential_source;
  // The credential an impersonated_service_account document acts from.
  std::optional<boost::json::object> source_credentials;
};

// One JSON object followed only by JSON white space. Failures: "json error: " and the parser's
// message (which never quotes a member's value).
std::expected<ServiceAccountKey, std::string> parse_service_account_key(std::string_view text);
std::expected<ServiceAccountKey, std::string> service_account_key_from(
    const boost::json::object& document);

// The key document of a credential: its `json`, else its `file` (read on the blocking pool; a
// relative path from the working directory), else "file or json should be defined for
// authentication". An unreadable file gives "GOOGLE_APPLICATION_CREDENTIALS or default
// credentials is required: " and the system's message. A run kept from the node's own identity
// (StorageOptions::refuses_node_identity) is refused `file`.
boost::asio::awaitable<std::expected<ServiceAccountKey, std::string>> load_google_credential(
    const config::GoogleCredential& credential, const StorageOptions& options);

// "ServiceAccountKey { type: ..., private_key: <redacted>, ... }": only present members, secrets
// redacted.
std::string printable(const ServiceAccountKey& key);
std::ostream& operator<<(std::ostream& out, const ServiceAccountKey& key);

}  // namespace corvane::object_storage
