/*
 * Declares the McpTool record from one field list, shared with the source file that describes it.
 */
#pragma once
// An interface's exposure as an MCP tool.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// `enabled` is a plain bool that starts as false, so exposure has to be asked for. The four texts
// are optional, which keeps "not given" distinct from an empty string and lets a fallback apply to
// the former.
#define MCP_TOOL_FIELDS(F)                                                                         \
  F(bool, enabled, .default_value(false).schema_default())                                         \
  F(std::optional<std::string>, tool_name, .omit_when_absent())                                    \
  F(std::optional<std::string>, description, .omit_when_absent())                                  \
  F(std::optional<std::string>, list_authorizer, .omit_when_absent())                              \
  F(std::optional<std::string>, server, .omit_when_absent())
struct McpTool {
  CORVANE_RECORD_FIELDS(MCP_TOOL_FIELDS)
  bool operator==(const McpTool&) const = default;
};

}  // namespace corvane::config
