#pragma once
// Hosted variables and secrets of organizations, kept in the control plane's `cx_variables`:
// "/variable" serves one value to a holder of an organization's API key, "/variables" creates
// and updates them for the web console (with an audit row for each write). Secret values are
// AES-256-GCM under the organization's key, which the node key of the sealed bundle unwraps.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "core/sealed_config.hpp"
#include "http_server/http_types.hpp"
#include "managed_api/console_jwt.hpp"
#include "records/managed_requests.hpp"

namespace corvane::managed_api {

// "/variable": `body` is the request's JSON body (none without a content type).
boost::asio::awaitable<http_server::HttpResponse> handle_variable_fetch(
    std::string method, std::optional<boost::json::value> body, RunMode mode,
    const core::DecryptedConfig* bundle = core::decrypted_config());

// "/variables".
boost::asio::awaitable<http_server::HttpResponse> handle_variables(
    std::string method, http_server::HeaderList headers, std::optional<boost::json::value> body,
    const core::DecryptedConfig* bundle = core::decrypted_config());

// Nothing when `permission` is one of the five kinds of `permission_types`, else
// "Invalid permission type".
std::optional<std::string> validate_permission_type(std::string_view permission);

boost::asio::awaitable<http_server::HttpResponse> save_variable(records::variables::VariablePOST post,
                                                               Claims claims);
boost::asio::awaitable<http_server::HttpResponse> save_secret(
    records::variables::VariablePOST post, Claims claims,
    const core::DecryptedConfig* bundle = core::decrypted_config());

}  // namespace corvane::managed_api
