#pragma once
// The validation tests play the web console and the control plane as the managed API's tests do
// (managed_api/support.hpp), and call the handlers with the process's checks or through a
// managed router that serves this library's routes.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "managed_api/support.hpp"
#include "validation/access.hpp"
#include "validation/routes.hpp"

namespace corvane::validation::testing {

using managed_api::testing::Console;
using managed_api::testing::run;

inline http_server::HeaderList console_headers(const std::string& org, boost::json::array roles = {"owner"}) {
  return {{"corvane-jwt", Console::instance().sign(Console::claims(org, std::move(roles)))},
          {"content-type", "application/json"}};
}

inline ConsoleRequest console_request(std::string method, http_server::HeaderList headers,
                                      std::optional<std::string_view> body) {
  ConsoleRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  if (body) r.body = boost::json::parse(*body);
  return r;
}

// A managed router serving the console routes.
inline const managed_api::ManagedRouter& console_router() {
  static auto* router = [] {
    install_validation_routes();
    managed_api::ManagedServerOptions options;
    options.context.counter = std::make_shared<telemetry::ApiCounter>();
    return new managed_api::ManagedRouter(std::move(options));
  }();
  return *router;
}

inline http_server::HttpResponse route(std::string method, std::string target, http_server::HeaderList headers,
                                       std::string body = {}) {
  http_server::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.peer = {"127.0.0.1", 40000};
  return run(console_router().handle(std::move(request)));
}

}  // namespace corvane::validation::testing
