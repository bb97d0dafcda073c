#pragma once
// What the HTTP server hands to the interface runner (the run input of one request) and what it
// takes back (the parts of a finished run that make the HTTP answer). The runner is reached
// through the `InterfaceRunner` seam of the server options.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "telemetry/span_context.hpp"
#include "templates/run_data.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::http_server {

class ApiCounter;

// The run input is the one the template engine reads; the server fills it per request.
using IpInfo = templates::ClientIp;
using InputData = templates::InputData;

// One run the server asks for: the interface `interface_name` of `config`, with `input`. The
// self-hosted server runs for the empty organisation in the empty environment.
struct RunRequest {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
  InputData input;
  std::string organization;
  std::string environment;
  // The request's span, current while the run is awaited.
  std::optional<telemetry::SpanContext> trace;
  // The server's request counter, handed on to the run.
  std::shared_ptr<ApiCounter> api_counter;
};

// The parts of a finished run that the HTTP answer is made from.
struct InterfaceReply {
  std::optional<std::string> raw_body;  // a body already rendered by the run
  boost::json::value data;
  // Response headers the interface asks for, in its own order.
  std::optional<std::vector<std::pair<std::string, boost::json::value>>> headers;
  std::optional<std::uint16_t> http_code;
};

// Runs one interface to its end; a failed run is described inside the reply.
using InterfaceRunner = std::function<boost::asio::awaitable<InterfaceReply>(RunRequest)>;

// The loaded configurations at this moment; each stays alive while a request holds it.
using ConfigSnapshot =
    std::function<std::vector<std::shared_ptr<const config::IntegrationConfig>>()>;

}  // namespace corvane::http_server
