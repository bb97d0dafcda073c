#pragma once
// The API documentation of configured HTTP interfaces as one OpenAPI 3.0.3 document. Everything
// it says about a route's inputs comes from the route, the interface's `params` table and the
// assertions of its request-checking actions (docs_fields.hpp).

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"

namespace corvane::http_server {

// The document of `configurations`, visited in the given order and each one's interfaces in name
// order: `openapi`, `info` (title, description, version "1.0.0"), one server at `server_url`,
// and `paths`. Only the configurations `documented` accepts (all without it) are described, and
// of an interface only the path and method it answers: where several claim one, the one the
// route table picks among all `configurations` (loading::route_claims) is described, or none
// when that one is not documented. A pure function: it never fails, logs nothing and keeps
// nothing.
boost::json::object build_openapi_document(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configurations,
    std::string_view server_url, std::string_view title, std::string_view description,
    const std::function<bool(const config::IntegrationConfig&)>& documented = {});

}  // namespace corvane::http_server
