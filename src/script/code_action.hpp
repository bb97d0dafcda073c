#pragma once
// The code action: a user's JavaScript over the action's input, run in the embedded engine on the
// blocking pool under a CPU-pool permit, or, when it imports a module, in one script runtime
// worker process per execution.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "core/owner.hpp"

namespace corvane::runners {
struct RunServices;
}

namespace corvane::script {

// The settings of one execution, defaults filled in.
struct CodeSettings {
  std::string source;
  bool each_item = false;
  std::uint64_t timeout_ms = 300'000;
  std::uint64_t memory_bytes = 268'435'456;
  config::PackageVersions dependencies;
};
CodeSettings code_settings(const config::CodeAction& code);

// `meta` as every script receives it: workflow {name: interface}, execution {}, node {name: action}.
boost::json::value script_meta(const std::string& interface_name, const std::string& action_name);

// How many jobs may be waiting for a thread of the CPU pool (code actions and the process's other
// CPU-bound work together) when a code action asks for one, unless CORVANE__SCRIPT_QUEUE_LIMIT
// sets another number (read once). Past it the action fails at once with a message that names
// the setting; the time a run waits counts against its `timeout_ms`. One owner's code actions
// take at most the engine's threads and a quarter (at least one) of those places; a self-hosted
// node, the process's only owner, may take them all.
inline constexpr std::size_t kDefaultScriptQueueLimit = 256;
std::size_t script_queue_limit();

// The script's value or the error text the action fails with. `actions` holds the earlier
// actions' results by name; `owner` is the run's, whose share of the waiting places it takes.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_code_action(
    const config::CodeAction& code, boost::json::value items, boost::json::value actions,
    std::string interface_name, std::string action_name, Owner owner);

// The worker path alone: the module store, the worker started with the allowed environment, the
// exchange bounded by the script's timeout plus `grace` (30 seconds for the code action).
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_in_worker(
    CodeSettings settings, boost::json::value items, boost::json::value actions,
    boost::json::value meta, std::string interface_name, std::string action_name,
    std::chrono::milliseconds grace);

// Fills the runners' `run_code` seam with the code action.
void install_script_services(runners::RunServices& services);

}  // namespace corvane::script
