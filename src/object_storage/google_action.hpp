#pragma once
// The Google Cloud Storage action (`google` of an action): a V4 signed upload URL valid for 600
// seconds, the upload of an object given as Base64, a bearer token from the credential's token
// provider, or an access token from the engine's own JWT-bearer grant, with a credential named
// in the global block's `google_credentials`.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/create_token.hpp"
#include "config/types/global_config.hpp"
#include "config/types/google.hpp"
#include "object_storage/google_key.hpp"
#include "object_storage/storage_options.hpp"

namespace corvane::object_storage {

// The action's result or its error text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_google_action(
    const config::Google& google, std::shared_ptr<const config::GlobalConfig> global,
    const StorageOptions& options);

// "Bearer " and a token of the key's provider for `audience`, `scopes`, `sub`, `use_id_token`.
boost::asio::awaitable<std::expected<std::string, std::string>> google_create_token(
    const ServiceAccountKey& key, const config::CreateToken& settings,
    const StorageOptions& options);

// The JWT-bearer grant at the OAuth token endpoint (the setting, never the key's token_uri) with
// an RS256 assertion {iss, scope, aud, exp, iat}; `sub` and `use_id_token` are not read.
boost::asio::awaitable<std::expected<std::string, std::string>> google_create_token_raw(
    ServiceAccountKey key, const config::CreateToken& settings, const StorageOptions& options);

}  // namespace corvane::object_storage
