#include "config/types/agent_memory.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AgentMemory, AGENT_MEMORY_FIELDS)

}  // namespace corvane::config
