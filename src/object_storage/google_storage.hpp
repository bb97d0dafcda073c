#pragma once
// Our Google Cloud Storage client: V4 signed URLs (GOOG4-RSA-SHA256) signed locally with the
// key's RSA key, and single-request media uploads authorised by the key's token provider.

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/google_upload_object.hpp"
#include "object_storage/google_auth.hpp"
#include "object_storage/google_key.hpp"

namespace corvane::object_storage {

// Validity of the action's signed upload URL.
inline constexpr std::uint64_t kGoogleSignedUrlSecs = 600;

struct StorageClient {
  std::string storage_endpoint;  // the JSON API's and signed URLs' origin
  std::string iam_credentials_endpoint;  // remote signing, which is never selected here
  std::shared_ptr<const TokenProvider> token_provider;  // scopes cloud-platform, full control
  std::optional<std::string> default_google_access_id;  // the key's client_email
  std::optional<std::string> default_sign_by;           // the key's private_key (PEM text)
  std::optional<std::string> project_id;
};

// Fails only when the token provider cannot be made (the credential layer's text).
std::expected<StorageClient, std::string> build_storage_client(const ServiceAccountKey& key,
                                                               const StorageOptions& options);

// A PUT URL for the object valid `expires_secs` from `now`, or "invalid option ..." /
// "cert error by: ...".
std::expected<std::string, std::string> google_signed_url(const StorageClient& client,
                                                          std::string_view method,
                                                          std::string_view bucket,
                                                          std::string_view object,
                                                          std::time_t now,
                                                          std::uint64_t expires_secs);

// The action's signed upload URL: PUT, valid for 600 seconds from now.
std::expected<std::string, std::string> google_get_signed_upload_url(
    const StorageClient& client, const config::GoogleGetSignedUploadUrl& request);

// The stored object's metadata in the fixed member order, or the failure text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> google_upload_object(
    const StorageClient& client, const config::GoogleUploadObject& request);

// The service's object resource in the fixed order: absent members and empty texts or zero
// numbers (where the rule says so) left out, numbers as JSON integers.
boost::json::object object_metadata(const boost::json::object& resource);

}  // namespace corvane::object_storage
