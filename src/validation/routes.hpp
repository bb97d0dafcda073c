#pragma once
// The console routes of this library on the managed API's router: validation, schema, modules,
// test runs and trace windows.

#include <boost/asio/awaitable.hpp>

#include "managed_api/server.hpp"

namespace corvane::validation {

// One request of those routes (`path` is the route), its optional JSON body read first.
boost::asio::awaitable<http_server::HttpResponse> serve_console_route(
    std::string path, http_server::HttpRequest request, const managed_api::ManagedApiContext& context,
    const managed_api::CacheEndpointAccess& access);

// Makes every managed API server built afterwards serve them.
void install_validation_routes();

}  // namespace corvane::validation
