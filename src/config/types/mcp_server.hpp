/*
 * Declares the McpServer record from one field list, which the matching source file uses again to
 * give the record its info.
 */
#pragma once
// One MCP server identity declared by a configuration.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// `default` is a C++ keyword and cannot name a member, hence `default_` with the key set apart. It
// is a plain bool with a default of false, so unlike the two texts it has no absent state.
#define MCP_SERVER_FIELDS(F)                                                                       \
  F(std::optional<std::string>, title, .omit_when_absent())                                        \
  F(std::optional<std::string>, instructions, .omit_when_absent())                                 \
  F(bool, default_, .key("default").default_value(false).schema_default())
struct McpServer {
  CORVANE_RECORD_FIELDS(MCP_SERVER_FIELDS)
  bool operator==(const McpServer&) const = default;
};

}  // namespace corvane::config
