#pragma once
// What the managed API reads of the process: the control-plane PostgreSQL pool (set by the
// managed run mode once its connection is up; absent until then) and the members of the sealed
// environment bundle (the console JWT key, the node key and nonce that unwrap organization keys).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/sealed_config.hpp"
#include "core/uuid.hpp"
#include "postgres/store_failure.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::managed_api {

// The control plane's failures, by the rule every reader of it shares.
using postgres::kDbPoolUnavailable;

// The control-plane pool, when one is set.
std::optional<postgres::PgPool> control_plane_pool();
// Sets (or, with nothing, clears) the control-plane pool.
void set_control_plane_pool(std::optional<postgres::PgPool> pool);

// The environment name of a managed path, when it is exactly "production" or "staging": the
// only text ever put into a control-plane statement, as the column of the deployed revision.
std::optional<std::string_view> environment_column(std::string_view environment);

// "unsupported environment: {environment}".
std::string unsupported_environment(std::string_view environment);

// The canonical lower-case hyphenated text of a UUID in any standard form, when it is one.
std::optional<std::string> canonical_uuid(std::string_view text);

// Whether the configuration row `configuration` belongs to `organization`: a configuration UUID
// that a request names is used only once this says so. Fails as the route lookup does: without
// the pool, or when the query fails (its text, Unavailable for an outage).
boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> configuration_belongs_to(
    Uuid organization, Uuid configuration);

// A text member of the sealed bundle read under its shared lock; none when the bundle is absent,
// or the member is missing, not text or empty.
std::optional<std::string> sealed_text(const core::DecryptedConfig* bundle, std::string_view name);

}  // namespace corvane::managed_api
