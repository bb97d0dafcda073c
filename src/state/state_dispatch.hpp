#pragma once
// Chooses the state backend of every call, refuses non-durable writes where durability is
// required, and routes state actions, template reads and only_new steps.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/owner.hpp"
#include "core/run_mode.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::config {
struct StateAction;
}

namespace corvane::state {

enum class StateBackend { Memory, Postgres, Managed };

// What the caller knows about the process: its run mode. The managed backend runs on the core
// (control-plane) database pool that the managed start-up puts into its process-wide slot.
struct StateRouting {
  RunMode run_mode = RunMode::Unset;
  // Whose share of the core pool's connections the call takes, where the caller decided it (a
  // run's owner); none: the organization the call's text names.
  std::optional<Owner> owner;
};

StateBackend select_state_backend(RunMode run_mode);
std::optional<std::string> state_database_url();
bool require_durable_state();
std::expected<void, std::string> check_state_write_backend(std::size_t operation,
                                                           StateBackend backend);

// The start-up warning for a cluster whose state would be per process.
void warn_if_clustered_memory_state(RunMode run_mode);

boost::asio::awaitable<std::expected<boost::json::object, std::string>> execute_state_action(
    const config::StateAction& action, std::string default_namespace, std::string org_id,
    const StateRouting& routing);

boost::asio::awaitable<std::expected<std::string, std::string>> read_state_for_template(
    std::string reference, std::string default_namespace, std::string org_id,
    const StateRouting& routing);

// The only_new step: one flag per id, true when new.
boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> seen_many(
    std::string org_id, std::string namespace_, std::string key, std::optional<std::string> ttl,
    std::vector<std::string> ids, const StateRouting& routing);

}  // namespace corvane::state
