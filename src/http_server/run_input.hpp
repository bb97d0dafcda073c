#pragma once
// What the HTTP server hands to the interface runner (the run input of one request) and what it
// takes back (the parts of a finished run that make the HTTP answer). The runner, the starter of
// detached runs and the resume callback are reached through seams of the server options.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "loading/configs_subscription.hpp"
#include "plan/road.hpp"
#include "telemetry/span_context.hpp"
#include "templates/run_data.hpp"
#include "templates/run_scope.hpp"

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::http_server {

// The run input is the one the template engine reads; the server fills it per request.
using IpInfo = templates::ClientIp;
using InputData = templates::InputData;

// One run the server asks for: the interface `interface_name` of `config`, with `input` (the run's
// scope). The self-hosted server runs for the empty organisation in the empty environment.
struct RunRequest : templates::RunScope {
  // The caller's organization as it named it; the run decides what it stands for.
  std::string organization;
  // The request's span, current while the run is awaited.
  std::optional<telemetry::SpanContext> trace;
  // The server's request counter, handed on to the run.
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  // When the request came in.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

  // The road the handler chose for the run, the roads it tried taken out; none: the runner
  // chooses.
  std::optional<plan::RoadChoice> road;
};

// Answers a run from what the interface's compiled plan knows and the parsed request body (none
// without one), starting at `started`, under the request's trace context, for the request's
// client (its address as client_ip reads it): the status and the finished body of the answer,
// or nothing, and the run goes to the InterfaceRunner. The configuration, the interface (and its
// name), the body, the context and the client are borrowed for the call.
using KnownAnswer =
    std::function<boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>>(
        const config::IntegrationConfig&, const config::Interface&, std::string_view,
        const boost::json::value*, std::chrono::system_clock::time_point,
        const telemetry::SpanContext&, std::string_view)>;
// The known answers that need no waiting (they depend on nothing of the request), given at once;
// asked before KnownAnswer.
using KnownAnswerAtOnce = std::function<std::optional<std::pair<std::uint16_t, std::string>>(
    const config::IntegrationConfig&, const config::Interface&)>;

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

// Admits and starts a run whose interface answers early (the detached-run limits): the run's
// request id, or the refusal's message with nothing started.
using DetachedStarter =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(RunRequest)>;

// A JSON answer made outside the server: its status and compact JSON body.
struct JsonReply {
  unsigned status = 200;
  std::string body;
};

// The resume callback of suspended runs, POST /_cx/resume/{org_uuid}/{token}: the two path
// segments (percent-decoded) and the raw body.
using ResumeHandler = std::function<boost::asio::awaitable<JsonReply>(
    std::string org_uuid, std::string token, std::string body)>;

// The loaded configurations at this moment; each stays alive while a request holds it.
using ConfigSnapshot =
    std::function<std::vector<std::shared_ptr<const config::IntegrationConfig>>()>;

// A number that changes whenever the configurations a ConfigSnapshot gives change, so what is
// derived from a snapshot (the route table) is rebuilt only then.
using ConfigGeneration = std::function<std::uint64_t()>;

// Subscribes a callback run after every change of the configurations, on the thread that made
// the change, for as long as the returned subscription lives.
using ConfigChanges = std::function<loading::ConfigsSubscription(std::function<void()>)>;

}  // namespace corvane::http_server
