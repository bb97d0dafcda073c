#include "config/types/agent_action.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AgentAction, AGENT_ACTION_FIELDS)

}  // namespace corvane::config
