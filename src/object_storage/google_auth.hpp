#pragma once
// Google token providers, one per credential kind of a key document, following Google's
// published flows:
//   service_account              the JWT-bearer grant (RFC 7523) at the key's token_uri; with an
//                                audience and no identity token, a self-signed JWT; with
//                                use_id_token, an identity token for the audience
//   authorized_user              the refresh-token grant
//   impersonated_service_account a token of the source credential exchanged at the IAM
//                                credentials service (generateAccessToken / generateIdToken)
//   external_account             a subject token from a file, a URL, an executable or AWS,
//                                exchanged at the security token service, then impersonated
//                                when the document says so
// Failure texts are the credential layer's ("unsupported account ...", "Private Key is
// required", "jwt error: ...", "http error: ...", "Unexpected token response: ...", ...).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "object_storage/google_key.hpp"
#include "object_storage/storage_options.hpp"

namespace corvane::object_storage {

// Google's endpoints, settings with Google's public values as defaults (tests point them at
// loopback fakes):
//   CORVANE__GOOGLE_TOKEN_URL            the OAuth 2.0 token endpoint (https://oauth2.googleapis.com/token)
//   CORVANE__GOOGLE_STORAGE_URL          Cloud Storage, else STORAGE_EMULATOR_HOST as Google's
//                                        clients read it, else https://storage.googleapis.com
//   CORVANE__GOOGLE_IAM_CREDENTIALS_URL  the IAM credentials service (https://iamcredentials.googleapis.com)
//   CORVANE__GOOGLE_STS_URL              the security token service (https://sts.googleapis.com/v1/token),
//                                        for external accounts without `token_url`
struct GoogleEndpoints {
  std::string token_url;
  std::string storage_url;
  std::string iam_credentials_url;
  std::string sts_url;
};
GoogleEndpoints google_endpoints(const EnvLookup& env);

inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kStorageFullControlScope =
    "https://www.googleapis.com/auth/devstorage.full_control";

struct TokenSettings {
  std::optional<std::string> audience;
  std::vector<std::string> scopes;
  std::optional<std::string> sub;
  bool use_id_token = false;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A fresh token's text, or the credential layer's failure text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> token() const = 0;
};

// The provider of the key's kind. Fails at once for an unknown kind, a user account without
// refresh token, missing scopes and audience, and the sources the run mode refuses.
std::expected<std::shared_ptr<const TokenProvider>, std::string> create_token_provider(
    const ServiceAccountKey& key, TokenSettings settings, const StorageOptions& options);

}  // namespace corvane::object_storage
