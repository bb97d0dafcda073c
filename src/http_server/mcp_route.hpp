#pragma once
// The seam between the router and the MCP endpoint: what the router hands over for a request on
// "/mcp" or "/mcp/{server}" once it has checked the method and the body, and the handler that the
// server command installs (`ServerOptions::mcp`).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::http_server {

struct McpCall {
  std::string method;                 // "GET", "HEAD" or "POST"
  std::optional<std::string> server;  // the percent-decoded {server} segment; none on "/mcp"
  HeaderList headers;
  std::string body;  // valid UTF-8 (POST)
  IpInfo client;     // the client address, as interface routes see it
  std::shared_ptr<telemetry::ApiCounter> counter;
};

using McpHandler = std::function<boost::asio::awaitable<HttpResponse>(McpCall)>;

}  // namespace corvane::http_server
