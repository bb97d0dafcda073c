#pragma once
// The configuration-run endpoint: a console user submits a configuration's text and the name of
// one of its interfaces and gets the result of running it once, optionally only up to a named
// action. Nothing is stored or deployed.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "core/uuid.hpp"
#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::http_server {

#define RUN_PAYLOAD_FIELDS(F)                                                                      \
  F(std::optional<std::string>, b64, .doc("The configuration as Base64 of its YAML text"))         \
  F(std::optional<std::string>, yaml, .doc("The configuration as YAML text; wins over b64"))       \
  F(std::string, organization_uuid, .doc("The organisation the run is made for"))                  \
  F(std::optional<std::string>, environment, .doc("Environment of the run; production if absent")) \
  F(std::string, interface, .doc("The interface to run"))                                          \
  F(std::optional<std::string>, target, .doc("The action at which the run stops"))                 \
  F(std::optional<std::string>, mode, .doc("exclusive: stop before the target"))                   \
  F(std::optional<boost::json::value>, input, .doc("The simulated request"))
struct RunPayload {
  CORVANE_RECORD_FIELDS(RUN_PAYLOAD_FIELDS)
};

// The payload from its JSON form (object, or array of the eight values in order); the error is
// the reader's message.
std::expected<RunPayload, std::string> read_run_payload(const boost::json::value& value);

// Replaces the interface by a copy whose actions end at `target` (included when `inclusive`), or
// gives the error text for the caller.
std::expected<void, std::string> truncate_interface_actions(config::IntegrationConfig& config,
                                                            const std::string& interface_name,
                                                            const std::string& target,
                                                            bool inclusive);

// The run input of a payload's `input`: body, params, headers (any JSON) and method (a string)
// when `input` is an object holding them.
InputData config_run_input(const std::optional<boost::json::value>& input);

struct ConfigRunContext {
  // The organisations of the caller's console token (keys of its `orgs` claim), or why the token
  // was refused.
  std::function<boost::asio::awaitable<std::expected<std::vector<Uuid>, std::string>>(
      const HeaderList&)>
      verify_token;
  // Whether a stored configuration belongs to the organisation (empty: it does not), or the
  // answer of a control plane that could not say, which refuses the run: the run would read the
  // configuration's hosted variables without it.
  std::function<boost::asio::awaitable<std::expected<bool, HttpResponse>>(Uuid organization,
                                                                          Uuid configuration)>
      owns_configuration;
  // Runs the interface and gives the JSON form of the run's result (start_time, end_time,
  // http_code, data, headers, run_uuid, interface), or the answer that refuses it as a whole (a
  // hosted variable the control plane could not give the run).
  std::function<boost::asio::awaitable<std::expected<boost::json::value, HttpResponse>>(RunRequest)>
      run;
};

// The JSON body of a request: none without Content-Type; 415 for a media type that is not
// JSON, 400 for a body that is not JSON, 413 above `limit` bytes.
std::expected<std::optional<boost::json::value>, HttpResponse> read_json_request_body(
    const HttpRequest& request, std::size_t limit);

// The JSON body of a request to the endpoint: read_json_request_body with 2 MiB.
std::expected<std::optional<boost::json::value>, HttpResponse> read_config_run_body(
    const HttpRequest& request);

// The run acts for the payload's organisation, which must be one of the token's (compared as
// UUIDs), and for nothing the configuration's text says: its `cx_org_uuid` becomes that
// organisation, and its `cx_uuid` is kept only when it names a configuration of that
// organisation (owns_configuration), else it is dropped. The run is the caller's: `client` (the
// request's, request_client) is what its network policies judge; none is a client whose address
// is unknown. A run whose client leaves (`caller`) is cancelled.
boost::asio::awaitable<HttpResponse> handle_config_run(const ConfigRunContext& context,
                                                       HeaderList headers,
                                                       std::optional<boost::json::value> body,
                                                       std::optional<IpInfo> client = std::nullopt,
                                                       CallerWatch* caller = nullptr);

// 403 {"msg":"forbidden","success":"false"} and 400 {"success":false,"msg":text}, with the
// product headers.
HttpResponse forbidden_response();
HttpResponse invalid_input_response(std::optional<std::string_view> text);

}  // namespace corvane::http_server
