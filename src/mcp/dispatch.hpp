#pragma once
// The self-hosted MCP dispatcher: answers "ping", "initialize", "tools/list" and "tools/call" from
// the loaded configurations, running tools and list authorizers through the server's interface
// runner. Every request takes its own snapshot of the configurations, sorted by name (equal names
// keep the registry's order), and builds its own server registry from it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "telemetry/api_counter.hpp"
#include "http_server/run_input.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/servers.hpp"

namespace corvane::mcp {

// What the dispatcher works with on a node.
struct McpNode {
  http_server::ConfigSnapshot configs;
  http_server::InterfaceRunner runner;
  std::string organization;        // the node's organization; empty on a self-hosted node
  std::string region = "unknown";  // the node's region label
};

// Who is calling: the credential text the transport selected, and the client address that the
// tool's network policy is checked against.
struct McpCaller {
  std::optional<std::string> credential;
  std::optional<http_server::IpInfo> client;
};

// The loaded configurations, sorted by name (a stable sort).
ConfigList loaded_configs_snapshot(const http_server::ConfigSnapshot& configs);

// The credential reduced to the token forwarded to runs: trimmed, one leading "Bearer " or
// "bearer " dropped when something follows it, trimmed again; none when nothing is left.
std::optional<std::string> extract_caller_token(const std::optional<std::string>& credential);

// The run input of an MCP run: method "MCP", path the interface name, body and params the
// arguments, the token as the only header "corvane-jwt", and the caller's address.
http_server::InputData mcp_run_input(std::string interface_name, boost::json::value arguments,
                                     const std::optional<std::string>& token,
                                     const std::optional<http_server::IpInfo>& client);

// The name and arguments of a "tools/call": `params` must be an object with a text "name";
// "arguments" is taken as it is (null included), an empty object when absent.
struct ToolCall {
  std::string name;
  boost::json::value arguments;
};
std::optional<ToolCall> read_tool_call(const std::optional<boost::json::value>& params);

// Whether a run's status is a success (200..299).
inline bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// Whole milliseconds of wall-clock time since `start`; 0 when the clock went back meanwhile.
std::uint64_t elapsed_ms_since(std::chrono::system_clock::time_point start);

// The end of a tool call: the latency bin and "ms" samples of the time since `start`, then the
// result, an error when the run's status (200 when it set none) is outside 200..299.
JsonRpcResponse finish_tool_call(telemetry::ApiCounter& counter,
                                 const telemetry::ApiCounterLabels& labels,
                                 std::chrono::system_clock::time_point start, boost::json::value id,
                                 const http_server::InterfaceReply& reply,
                                 bool lists_output_schema);

// Nothing for a request without id (a notification: nothing runs); otherwise the reply.
boost::asio::awaitable<std::optional<JsonRpcResponse>> dispatch_mcp_request(
    const McpNode& node, JsonRpcRequest request, std::shared_ptr<telemetry::ApiCounter> counter,
    McpCaller caller, std::optional<std::string> server);

}  // namespace corvane::mcp
