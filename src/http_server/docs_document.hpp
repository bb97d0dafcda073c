#pragma once
// The API documentation of configured HTTP interfaces as one OpenAPI 3.0.3 document. Everything
// it says about a route's inputs comes from the route, the interface's `params` table and the
// assertions of its request-checking actions (docs_fields.hpp).

#include <memory>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"

namespace corvane::http_server {

// The document of `configurations`, visited in the given order and each one's interfaces in name
// order: `openapi`, `info` (title, description, version "1.0.0"), one server at `server_url`,
// and `paths`. A pure function: it never fails, logs nothing and keeps nothing.
boost::json::object build_openapi_document(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configurations,
    std::string_view server_url, std::string_view title, std::string_view description);

}  // namespace corvane::http_server
