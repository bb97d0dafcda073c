/*
 * Declares the AgentMemory record from a single field list, which the struct and the record
 * information in the .cpp both use.
 */
#pragma once
// Conversation memory of an agent action: the `memory` key of `agent`.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// `namespace` is a C++ keyword, so the member is `namespace_` and .key supplies the configuration
// spelling. `key` is the one field that is not optional.
#define AGENT_MEMORY_FIELDS(F)                                                                     \
  F(std::string, key, .required_setting("agent.memory.key"))                                       \
  F(std::optional<std::uint32_t>, window,                                                          \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, ttl,                                                               \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())
struct AgentMemory {
  CORVANE_RECORD_FIELDS(AGENT_MEMORY_FIELDS)
  bool operator==(const AgentMemory&) const = default;
};

}  // namespace corvane::config
