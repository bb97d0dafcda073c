#pragma once
// Connection settings of a PostgreSQL database: read from a connection string (URL or key=value
// pairs) or from the fields of a database entry, checked against the keys the engine accepts.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reach.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::postgres {

struct PgConfig {
  // Accepted keys with their values, in the order given; later duplicates win in the client.
  std::vector<std::pair<std::string, std::string>> options;
  std::string conn_string;  // as written (empty when built from fields)
  // A configuration's entry, which the egress policy checks, or one of the node's own stores.
  core::Reach reach = core::Reach::Run;
  // A statement whose caller stops waiting is cancelled in the server and the call ends in
  // core::StatementGivenUp (a database action's statements); otherwise the session is dropped.
  bool cancels_given_up = false;
};

// Parses either libpq form; errors are the parser's own text (without the caller's prefix).
std::expected<PgConfig, std::string> parse_pg_conn_string(std::string_view text);

// "invalid postgres conn string: ..." or "missing db host" on failure.
std::expected<PgConfig, std::string> pg_config_from_database(const config::Database& db);

// A hint for a connection failure text, or empty when none applies.
std::string pg_connect_hint(const config::Database& db, std::string_view error);

}  // namespace corvane::postgres
