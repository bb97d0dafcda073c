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

#define AGENT_ACTION_FIELDS(F)                                                                     \
  F(std::string, url, .doc("The chat-completions endpoint the agent posts to"))                    \
  F(std::string, model, .doc("The model id, passed to the endpoint unchanged"))                    \
  F(std::optional<NameMap<std::string>>, headers,                                                  \
    .omit_when_absent().doc("Headers of the model call, where the API key goes"))                  \
  F(std::optional<std::string>, system, .omit_when_absent().doc("The system prompt"))              \
  F(std::optional<boost::json::value>, input,                                                      \
    .omit_when_absent()                                                                            \
    .doc("The conversation: a text or a list of messages with role and content"))                  \
  F(std::optional<std::vector<std::string>>, tools,                                                \
    .omit_when_absent().doc("Interfaces of this configuration that the model may call as tools"))  \
  F(std::optional<std::vector<AgentMcpServer>>, mcp,                                               \
    .omit_when_absent().doc("Remote MCP servers whose tools are offered as well"))                 \
  F(std::optional<boost::json::value>, schema,                                                     \
    .omit_when_absent().resolution(Resolution::Excluded)                                           \
    .doc("JSON Schema that the final answer must follow"))                      \
  F(std::optional<std::uint32_t>, max_iterations,                                                  \
    .omit_when_absent().doc("Most model calls the loop may make; 4 when absent, at most 12"))      \
  F(std::optional<AgentMemory>, memory, .omit_when_absent()                                        \
    .doc("Conversation memory across requests"))                                                   \
  F(std::optional<double>, temperature, .omit_when_absent()                                        \
    .doc("Sampling temperature, sent only when set"))                                              \
  F(std::optional<std::uint64_t>, timeout,                                                         \
    .omit_when_absent().doc("Seconds allowed for each model call; 60 when absent"))
struct AgentAction {
  CORVANE_RECORD_FIELDS(AGENT_ACTION_FIELDS)
  bool operator==(const AgentAction&) const = default;
};

}  // namespace corvane::config
