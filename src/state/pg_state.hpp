#pragma once
// The PostgreSQL state backend: records in the table cx_state, written with optimistic
// compare-and-set; the ids of `seen` are added under the row's lock, so they never conflict.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "postgres/pg_pool.hpp"
#include "state/memory_state.hpp"

namespace corvane::config {
struct StateAction;
}

namespace corvane::state {

// The process's state pool; built and the table created by the first successful call.
boost::asio::awaitable<std::expected<postgres::PgPool, std::string>> init_state_table(
    std::string url);

boost::asio::awaitable<std::expected<std::optional<StoredState>, std::string>> pg_state_get(
    const postgres::PgPool& pool, StateKey key);

struct CasWritten {
  std::int64_t version;
};
struct CasConflict {};
using CasOutcome = std::variant<CasWritten, CasConflict>;

boost::asio::awaitable<std::expected<CasOutcome, std::string>> pg_state_cas_write(
    const postgres::PgPool& pool, StateKey key, boost::json::value value,
    std::optional<std::uint64_t> expires_at, std::int64_t expected_version);

// One operation of a state action; `org_id` is already resolved.
boost::asio::awaitable<std::expected<boost::json::object, std::string>> pg_state_op(
    std::string default_namespace, std::string org_id, const postgres::PgPool& pool,
    const config::StateAction& action);

// Adds `ids` to the set of `key` in one transaction that holds the row: one was-new flag per id
// (an id given twice is new at most once); concurrent writers wait their turn instead of failing.
boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> state_seen_many(
    const postgres::PgPool& pool, StateKey key, std::optional<std::string> ttl,
    std::vector<std::string> ids);

boost::asio::awaitable<std::expected<std::string, std::string>> pg_state_read_text(
    const postgres::PgPool& pool, StateKey key);

}  // namespace corvane::state
