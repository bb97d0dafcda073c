#pragma once
// One MCP server identity declared by a configuration.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define MCP_SERVER_FIELDS(F)                                                                       \
  F(std::optional<std::string>, title, .omit_when_absent()                                         \
    .doc("Display name shown to MCP clients"))                                                     \
  F(std::optional<std::string>, instructions, .omit_when_absent().doc("Server-level description")) \
  F(bool, default_, .key("default").default_value(false)                                           \
        .doc("Serve on the route without a server id and adopt unassigned tools"))
struct McpServer {
  CORVANE_RECORD_FIELDS(MCP_SERVER_FIELDS)
  bool operator==(const McpServer&) const = default;
};

}  // namespace corvane::config
