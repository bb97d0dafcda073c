#pragma once
// An interface's exposure as an MCP tool.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define MCP_TOOL_FIELDS(F)                                                                         \
  F(bool, enabled, .default_value(false).doc("Expose this interface as an MCP tool"))              \
  F(std::optional<std::string>, tool_name, .omit_when_absent()                                     \
    .doc("Tool name shown in place of the interface's"))                                           \
  F(std::optional<std::string>, description, .omit_when_absent()                                   \
    .doc("Tool description shown to MCP clients"))                                                 \
  F(std::optional<std::string>, list_authorizer, .omit_when_absent()                               \
    .doc("Interface that must succeed to list the tool"))                                          \
  F(std::optional<std::string>, server, .omit_when_absent()                                        \
    .doc("Id of the MCP server the tool joins"))
struct McpTool {
  CORVANE_RECORD_FIELDS(MCP_TOOL_FIELDS)
  bool operator==(const McpTool&) const = default;
};

}  // namespace corvane::config
