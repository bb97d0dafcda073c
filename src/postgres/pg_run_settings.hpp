#pragma once
// The libpq settings of a run's connection under the egress policy (core/egress.hpp). Each host
// is pinned to the addresses that were checked (`hostaddr`, with `host` kept for TLS), and every
// setting libpq would otherwise take from the node gets a value of the entry's own or one that
// means none: the PG* environment variables, the password file (read even when the entry's
// password is empty), the client certificate files and the node's Kerberos credentials. A
// service name is never given: libpq would look any name, even an empty one, up in the node's
// service files; without one it reads only the group PGSERVICE names, and every setting that
// group could fill in is already set.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace corvane::postgres {

// A connection string for PQconnectStart from the connection's options (later duplicates win),
// or why the connection may not be made: a refused or unresolvable host, a Unix socket, no user.
std::expected<std::string, std::string> run_conninfo(
    const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace corvane::postgres
