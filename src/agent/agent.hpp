#pragma once
// The agent action: a language model behind an OpenAI-compatible chat-completions endpoint, given
// the configuration's interfaces and remote MCP tools to call, in a loop bounded by its iteration
// budget. Only functions of the run's tool table ever run; interface tools run as requests of
// the caller's organisation and environment, through the interface's own checks.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/agent_action.hpp"
#include "runners/run_context.hpp"

namespace corvane::agent {

// The result object ({content, iterations, tool_calls, finished[, error]}), or the error text the
// action fails with.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_agent(
    const config::AgentAction& settings, const runners::RunContext& run);

// Fills the action runner's agent seam.
void install_agent(runners::RunServices& services);

}  // namespace corvane::agent
