#pragma once
// The JSON-RPC reply of the MCP endpoint for a tool call that failed before the tool ran.

#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane {

// {"jsonrpc":"2.0","id":<id>,"result":{"content":[{"type":"text","text":<message>}],
// "isError":true}}, members in that order and no "error" member.
boost::json::object mcp_tool_call_result(const boost::json::value& id, std::string_view message);

}  // namespace corvane
