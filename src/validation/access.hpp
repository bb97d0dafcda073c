#pragma once
// What the validation, test-run and trace endpoints check and whom they ask: the console token,
// the role scopes, the worker peers, this node's message cache and its name. The defaults are the
// process's own (those of the message cache endpoints).

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "http_server/http_types.hpp"
#include "managed_api/cache_endpoints.hpp"

namespace corvane::validation {

using ConsoleAccess = managed_api::CacheEndpointAccess;

inline ConsoleAccess default_console_access() { return managed_api::default_cache_endpoint_access(); }

// One request as the handlers take it: method, headers and the optional JSON body.
struct ConsoleRequest {
  std::string method;
  http_server::HeaderList headers;
  std::optional<boost::json::value> body;
};

}  // namespace corvane::validation
