#pragma once
// The catch-all of the managed API: every path no other route names is /{organization}/
// {environment}/{route}. The handler serves the documentation UI files, the environment's MCP
// endpoint and documentation, and runs the deployed interface that answers the route and method
// (inline, or admitted as a detached run when it answers early).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/capture.hpp"
#include "telemetry/api_counter.hpp"
#include "http_server/client_address.hpp"
#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"
#include "postgres/store_failure.hpp"
#include "mcp/managed.hpp"

namespace corvane::runners {
struct RunServices;
}

namespace corvane::managed_api {

// What an interface with a `capture` setting keeps of its request for the execution capture.
struct CaptureSnapshot {
  config::CaptureSetting capture;
  std::optional<std::string> first_non_replayable;
  // The run's input in its stored form (body, query, headers, path, address).
  std::shared_ptr<const boost::json::value> request_body;
  // Bytes of the request (target, headers and body) the input was made from.
  std::uint64_t request_bytes = 0;
};

// One finished inline run, as the execution capture receives it.
struct CaptureRecord {
  std::string run_id;
  std::optional<std::string> first_non_replayable;
  telemetry::ApiCounterLabels labels;
  std::string interface_name;
  std::uint64_t elapsed_ms = 0;
  std::size_t response_size = 0;
  std::shared_ptr<const boost::json::value> request_body;
  std::uint64_t request_bytes = 0;
  std::shared_ptr<const boost::json::value> response_body;
  unsigned status = 200;
  bool failed = false;
};

// The execution capture: given the organization piece of the path, the snapshot (none without a
// `capture` setting) and the record. Empty: nothing is captured.
using CaptureSink = std::function<void(const std::string& organization,
                                       std::optional<CaptureSnapshot> snapshot, CaptureRecord)>;

struct ManagedApiContext {
  http_server::InterfaceRunner runner;
  // The services detached runs are run with; none: early-answering interfaces get 501.
  std::shared_ptr<const runners::RunServices> services;
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::string region = "unknown";
  // The public base URL of the managed API for the documentation (an https URL, no path).
  std::string public_url = "https://localhost:8081";
  http_server::TrustedProxies trusted_proxies;
  CaptureSink capture;
};

// The managed MCP endpoint's data over the lookup, the environment load and the registry cache.
std::shared_ptr<mcp::ManagedMcpSource> managed_mcp_source();

// One request of the catch-all.
boost::asio::awaitable<http_server::HttpResponse> handle_managed_request(
    const ManagedApiContext& context, http_server::HttpRequest request);

// The documentation document of an environment (200, the fallback document when the
// configurations cannot be served, such as those of an unsupported environment), or the control
// plane's failure when it did not answer; and the documentation page.
boost::asio::awaitable<std::expected<http_server::HttpResponse, postgres::LookupFailure>>
managed_docs_document(const ManagedApiContext& context, std::string organization,
                      std::string environment);
http_server::HttpResponse managed_docs_page();

}  // namespace corvane::managed_api
