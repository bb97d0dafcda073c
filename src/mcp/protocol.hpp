#pragma once
// What the MCP endpoints answer: one builder per reply, each returning a complete
// JsonRpcResponse whose objects keep their members in the order clients see them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "mcp/json_rpc.hpp"
#include "mcp/servers.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {

// The protocol version answered when the client names none.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// Result: the empty object (the answer to "ping").
JsonRpcResponse mcp_empty_result(boost::json::value id);

// Result: protocolVersion (the client's text when params holds one, else the default),
// capabilities {"tools":{"listChanged":false}}, serverInfo {name, version, title when the entry
// has one}, and instructions when the entry has them.
JsonRpcResponse mcp_initialize_result(boost::json::value id,
                                      const std::optional<boost::json::value>& params,
                                      const McpServerEntry* entry);

// Result: {"tools":[{name, description, inputSchema, outputSchema when present}...]}.
JsonRpcResponse mcp_tools_list_result(boost::json::value id,
                                      const std::vector<ToolDescriptor>& tools);

// Result of a tool call: content (one text item holding the run's body as compact JSON) and
// isError. A tool that lists an output schema also gets structuredContent, the body itself, when
// the call succeeded with an object body: clients require it for such tools and check it against
// the schema.
JsonRpcResponse mcp_tool_output_result(boost::json::value id, const boost::json::value& body,
                                       bool is_error, bool lists_output_schema);

// Result of a tool call that failed before any run: the message as text, isError true.
JsonRpcResponse mcp_tool_error_result(boost::json::value id, std::string_view message);

JsonRpcResponse mcp_error_reply(boost::json::value id, std::int64_t code, std::string message);

// -32601 "unknown MCP server '{name}'".
JsonRpcResponse unknown_server_error(boost::json::value id, std::string_view name);

}  // namespace corvane::mcp
