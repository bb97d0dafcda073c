#pragma once
// A remote MCP server whose tools an agent action offers: an entry of the `mcp` list of `agent`.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define AGENT_MCP_SERVER_FIELDS(F)                                                                 \
  F(std::string, url, .address_setting("agent.mcp.url"))                                           \
  F(std::optional<NameMap<std::string>>, headers,                                                  \
    .omit_when_absent())                                                                           \
  F(std::optional<std::vector<std::string>>, only,                                                 \
    .omit_when_absent())
struct AgentMcpServer {
  CORVANE_RECORD_FIELDS(AGENT_MCP_SERVER_FIELDS)
  bool operator==(const AgentMcpServer&) const = default;
};

}  // namespace corvane::config
