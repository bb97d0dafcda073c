#pragma once
// The tools an agent offers its model: interfaces of the same configuration and the tools of
// remote MCP servers (JSON-RPC 2.0 over HTTP POST), each under a function name that is unique in
// the run's tool table; and the one JSON POST every model and MCP call goes through.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/agent_action.hpp"
#include "config/types/integration_config.hpp"

namespace corvane::agent {

// Bytes of one model or MCP reply, and of one tool message, an agent run accepts
// (`CORVANE__AGENT_MAX_REPLY_BYTES`, default 4 MiB).
std::size_t max_reply_bytes();

// A text quoted in an error: at most 300 characters (Unicode scalar values), "…" after a cut.
std::string shorten_for_message(std::string_view text);

// Every character but ASCII letters, digits and "-" as "_", one per Unicode scalar value.
std::string tool_function_name(std::string_view name);

struct InterfaceTarget {
  std::string interface;
};
struct McpTarget {
  std::size_t server = 0;  // position in the action's `mcp` list
  std::string tool;        // the tool's own name
};
using ToolTarget = std::variant<InterfaceTarget, McpTarget>;

struct AgentTools {
  std::vector<boost::json::value> descriptors;
  std::map<std::string, ToolTarget> table;
};

// POSTs the JSON body with the headers; any status is read. The response's body, or the failure
// text ("response had no body: ..." when the response carries none).
boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_json(
    std::string url, const std::optional<config::NameMap<std::string>>& headers,
    boost::json::value body, std::chrono::seconds timeout);

// One JSON-RPC request to the server: the reply's `result`, or the failure text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> mcp_call(
    const config::AgentMcpServer& server, std::string method, boost::json::value params,
    std::chrono::seconds timeout);

boost::asio::awaitable<std::expected<AgentTools, std::string>> discover_agent_tools(
    const config::AgentAction& settings, const config::IntegrationConfig& config,
    std::chrono::seconds timeout);

// `tools/call` of one model call; failures become {"error": ...} results, never an error.
boost::asio::awaitable<boost::json::value> call_mcp_tool(const config::AgentMcpServer& server,
                                                         const std::string& tool,
                                                         boost::json::value arguments,
                                                         std::chrono::seconds timeout);

}  // namespace corvane::agent
