#pragma once
// Around the agent's model loop: the opening conversation from `system` and `input`, the
// conversation memory kept in the state store (bounded in messages and bytes), and answers pinned
// to a JSON Schema.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/agent_action.hpp"
#include "core/owner.hpp"
#include "core/run_mode.hpp"

namespace corvane::agent {

using Messages = std::vector<boost::json::value>;

std::expected<Messages, std::string> normalize_agent_input(const config::AgentAction& settings);

bool is_replayable_turn(const boost::json::value& message);

// "90d" becomes "30d": lengths above 30 days are capped; other texts come back trimmed.
std::string cap_memory_ttl(std::string_view text);

boost::json::value agent_response_format(const boost::json::value& schema);

std::expected<boost::json::value, std::string> parse_schema_answer(bool schema_set,
                                                                   boost::json::value content);

// Where the state store keeps a run's memory.
struct MemoryPlace {
  std::string config_name;
  std::string organization;
  RunMode run_mode = RunMode::Unset;
  // The run's owner, where its set-up decided one (state::StateRouting::owner).
  std::optional<Owner> owner;
};

// The stored history (empty on any failure, which is logged).
boost::asio::awaitable<Messages> load_memory(const config::AgentMemory& memory,
                                             const MemoryPlace& place);

// The history followed by the replayable turn messages and final answer, windowed and bounded,
// stored whole (a failure is logged and forgets the turn).
boost::asio::awaitable<void> save_memory(const config::AgentMemory& memory,
                                         const MemoryPlace& place, Messages history,
                                         const Messages& turn, const boost::json::value& answer);

// The opening messages with the history spliced in after the leading system messages; `turn`
// receives what this request's input added.
Messages splice_history(Messages opening, const Messages& history, Messages& turn);

}  // namespace corvane::agent
