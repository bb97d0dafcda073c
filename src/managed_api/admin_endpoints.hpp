#pragma once
// Smaller endpoints of the managed API's administration side: the database connection statistics
// of this node for operator accounts, and the module type entries of the configuration schema.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/sealed_config.hpp"
#include "http_server/http_types.hpp"

namespace corvane::managed_api {

// The operator rule: the trimmed, lower-cased address ends with "@" and the domain of
// CORVANE__OPERATOR_EMAIL_DOMAIN, or equals CORVANE__OPERATOR_EMAIL. Neither set: nobody passes.
bool is_operator_email(std::string_view email);

// "/internal/database/stats": GET by an operator's console JWT; the per-organization connections
// of this node (no connection string, user or password).
boost::asio::awaitable<http_server::HttpResponse> handle_database_stats(
    std::string method, http_server::HeaderList headers,
    const core::DecryptedConfig* bundle = core::decrypted_config());

// The snapshot the endpoint answers with.
boost::json::object database_stats_snapshot();

// {"type": name, "schema": definition} for each name that `definitions` (the schema's "$defs")
// holds, in the order of `names`.
boost::json::array module_type_entries(const std::vector<std::string>& names,
                                       const boost::json::value& definitions);

}  // namespace corvane::managed_api
