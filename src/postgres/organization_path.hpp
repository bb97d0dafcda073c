#pragma once
// The organization a managed path names by its custom path, read from the control plane's
// `cx_organization` at every call: a path may pass to another organization, or be given up, at
// any time.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_error.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::postgres {

// The UUID of the one organization whose `custom_path` is `path` (byte for byte), as the database
// writes it (lower-case, hyphenated); none when no organization, or more than one, holds it.
// Fails with the query's failure.
boost::asio::awaitable<std::expected<std::optional<std::string>, PgFailure>>
organization_of_custom_path(PgPool pool, std::string path);

}  // namespace corvane::postgres
