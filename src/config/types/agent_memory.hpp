#pragma once
// Conversation memory of an agent action: the `memory` key of `agent`.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define AGENT_MEMORY_FIELDS(F)                                                                     \
  F(std::string, key,                                                                              \
    .doc("What tells one conversation from another. Whoever can choose the key reads the "         \
         "conversation back through the model: bind it to an authenticated caller, such as a "      \
         "verified token's subject"))                                                               \
  F(std::optional<std::uint32_t>, window,                                                          \
    .omit_when_absent()                                                                            \
    .doc("How many stored messages are replayed into the next model call; 10 when absent"))        \
  F(std::optional<std::string>, ttl,                                                               \
    .omit_when_absent().doc("How long a silent conversation survives, such as 24h; at most 30d"))  \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent()                                                                            \
    .doc("State namespace of the conversation; the configuration's name when absent"))
struct AgentMemory {
  CORVANE_RECORD_FIELDS(AGENT_MEMORY_FIELDS)
  bool operator==(const AgentMemory&) const = default;
};

}  // namespace corvane::config
