#include "mcp/protocol.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json_write.hpp"
#include "core/mcp_reply.hpp"

namespace corvane::mcp {
namespace {

constexpr std::string_view kServerName = "corvane";
constexpr std::string_view kServerVersion = "3.11.0";

JsonRpcResponse result_reply(boost::json::value id, boost::json::value result) {
  return {std::move(id), std::move(result), std::nullopt};
}

}  // namespace

JsonRpcResponse mcp_empty_result(boost::json::value id) {
  return result_reply(std::move(id), boost::json::object());
}

JsonRpcResponse mcp_initialize_result(boost::json::value id,
                                      const std::optional<boost::json::value>& params,
                                      const McpServerEntry* entry) {
  boost::json::object result;
  const boost::json::value* version = nullptr;
  if (params && params->is_object()) version = params->get_object().if_contains("protocolVersion");
  if (version && version->is_string()) {
    result["protocolVersion"] = *version;
  } else {
    result["protocolVersion"] = kDefaultProtocolVersion;
  }
  result["capabilities"] =
      boost::json::object{{"tools", boost::json::object{{"listChanged", false}}}};
  boost::json::object info;
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  if (entry && entry->title) info["title"] = *entry->title;
  result["serverInfo"] = std::move(info);
  if (entry && entry->instructions) result["instructions"] = *entry->instructions;
  return result_reply(std::move(id), std::move(result));
}

JsonRpcResponse mcp_tools_list_result(boost::json::value id,
                                      const std::vector<ToolDescriptor>& tools) {
  boost::json::array list;
  list.reserve(tools.size());
  for (const auto& tool : tools) {
    boost::json::object item;
    item["name"] = tool.name;
    item["description"] = tool.description;
    item["inputSchema"] = tool.input_schema;
    if (tool.output_schema) item["outputSchema"] = *tool.output_schema;
    list.emplace_back(std::move(item));
  }
  return result_reply(std::move(id), boost::json::object{{"tools", std::move(list)}});
}

JsonRpcResponse mcp_tool_output_result(boost::json::value id, const boost::json::value& body,
                                       bool is_error, bool lists_output_schema) {
  auto reply = mcp_tool_call_result(id, json::to_text(body));
  auto& result = reply["result"].as_object();
  result["isError"] = is_error;
  if (lists_output_schema && !is_error && body.is_object()) result["structuredContent"] = body;
  return result_reply(std::move(id), std::move(reply["result"]));
}

JsonRpcResponse mcp_tool_error_result(boost::json::value id, std::string_view message) {
  auto reply = mcp_tool_call_result(id, message);
  return result_reply(std::move(id), std::move(reply["result"]));
}

JsonRpcResponse mcp_error_reply(boost::json::value id, std::int64_t code, std::string message) {
  return {std::move(id), std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse unknown_server_error(boost::json::value id, std::string_view name) {
  return mcp_error_reply(std::move(id), kMethodNotFound,
                         fmt::format("unknown MCP server '{}'", name));
}

}  // namespace corvane::mcp
