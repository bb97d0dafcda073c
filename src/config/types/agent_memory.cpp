/*
 * Ties the AgentMemory field list to its documentation: one text for the record and one for each
 * field.
 */
#include "config/types/agent_memory.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kAgentMemoryDoc = "Conversation memory for an `agent:` action.";

// The last entry is spelled `namespace`, the configuration key, not `namespace_`, the C++ member.
// The defaults quoted here are prose only: the field list sets none of them, and window, ttl and
// namespace_ are plain optionals, so a change to a default has to be repeated in these texts.
constexpr std::pair<std::string_view, std::string_view> kAgentMemoryFieldDocs[] = {
    {"key", R"md(What makes one conversation distinct from another: a session id, a chat id or a user
id, usually a marker such as `a|body::session_id|`. There is no default: a shared
constant would put every caller's conversation into one history and leak one user's
messages into another user's prompt. Whoever can choose the key reads the conversation back
through the model: bind it to an authenticated caller, such as the subject of a verified token.)md"},
    {"window", R"md(How many stored messages are replayed. Default 10, capped at 50. Every replayed
message is sent to the model on every call, so a larger window means a larger prompt;
whether that fits, and what it costs, depends on the model the agent uses.)md"},
    {"ttl", R"md(How long a conversation survives without activity, as a duration such as "24h" or
"7d". Default "24h".)md"},
    {"namespace", R"md(The state namespace the conversation is stored under. Default: the config's name.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(AgentMemory,
                    AGENT_MEMORY_FIELDS, .doc(kAgentMemoryDoc).docs(kAgentMemoryFieldDocs))

}  // namespace corvane::config
