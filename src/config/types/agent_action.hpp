/*
 * Declares the record for an agent step from a single field list, which the struct expands into
 * its members and the source file expands again for the record's information. The endpoint and the
 * model are plain strings; the other settings are optionals, so a setting that was left out stays
 * distinguishable from one that was given.
 */
#pragma once
// Settings of an LLM agent step: the `agent` key of an action.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/agent_mcp_server.hpp"
#include "config/types/agent_memory.hpp"

namespace corvane::config {

// F takes a type, a name and a chain of options, and the chain may be empty, as for `model`.
// `input` is a JSON value because it may be one string or an array of messages. `schema` is marked
// Excluded because its text goes to the model provider as written. The type of `max_iterations`
// does not enforce the ceiling: 50 fits in it as well as 4.
#define AGENT_ACTION_FIELDS(F)                                                                     \
  F(std::string, url, .address_setting("agent.url"))                                               \
  F(std::string, model, )                                                                          \
  F(std::optional<NameMap<std::string>>, headers,                                                  \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, system, .omit_when_absent())                                       \
  F(std::optional<boost::json::value>, input,                                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::vector<std::string>>, tools,                                                \
    .omit_when_absent())                                                                           \
  F(std::optional<std::vector<AgentMcpServer>>, mcp,                                               \
    .omit_when_absent())                                                                           \
  F(std::optional<boost::json::value>, schema,                                                     \
    .omit_when_absent().resolution(Resolution::Excluded))                                          \
  F(std::optional<std::uint32_t>, max_iterations,                                                  \
    .omit_when_absent())                                                                           \
  F(std::optional<AgentMemory>, memory, .omit_when_absent())                                       \
  F(std::optional<double>, temperature, .omit_when_absent())                                       \
  F(std::optional<std::uint64_t>, timeout,                                                         \
    .omit_when_absent())
// Equality compares the settings as written, not their effect: an absent `max_iterations` differs
// from an explicit 4, although 4 is the documented default.
struct AgentAction {
  // The nested memory and MCP server settings are held by value, so their headers must be included
  // in full; a forward declaration would not do.
  CORVANE_RECORD_FIELDS(AGENT_ACTION_FIELDS)
  bool operator==(const AgentAction&) const = default;
};

}  // namespace corvane::config
