#pragma once
// The variables of the node's environment that client libraries read by themselves, on every
// connection and with no setting of a connection's own to say otherwise, so that under the
// egress policy (egress.hpp) they would apply to every run's connection: the node's identity, its
// servers, its files and its traffic dumps. Where the policy checks a run's connections they are
// taken out of the process's environment at start-up, before any thread reads it; the node's own
// connections that want one (PostgreSQL's service, time zone, date style and optimiser setting)
// are given it back explicitly (`withheld`).
//
//   libpq             PGSERVICE, PGTZ, PGDATESTYLE, PGGEQO (the other PG* variables and files
//                     are overridden per connection: postgres/pg_run_settings.hpp)
//   FreeTDS           TDSDUMP, TDSDUMPCONFIG, TDSHOST, TDSPORT, TDSVER (its configuration files
//                     are the process's own: FREETDSCONF names a private one)
//   MariaDB Connector MYSQL_PWD, MYSQL_TCP_PORT, MYSQL_UNIX_PORT, MARIADB_UNIX_PORT, MYSQL_HOME,
//                     MARIADB_HOME, MARIADB_PLUGIN_DIR, LIBMYSQL_PLUGINS
//   libcurl, GnuTLS   SSLKEYLOGFILE (every TLS session's secrets written to a file)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

struct Withholding {
  std::size_t variables = 0;  // how many were set, and taken out
  std::size_t threads = 0;    // the threads the process had meanwhile (0: /proc could not tell)
};

// Takes the variables out of the environment, keeping their values. Call once at start-up, only
// where the egress policy checks a run's connections, before threads start: `threads` is then 1.
Withholding withhold_node_environment();

// The value a withheld variable had; none when it was not set or nothing was withheld.
std::optional<std::string> withheld(std::string_view name);

}  // namespace corvane::core
