#pragma once
// The clean-up of the managed modes' per-organization database connections: every 60 seconds the
// connections unused for more than 180 seconds leave the cache, then the organizations left
// without any. Only the cache's reference is dropped; runs holding a connection keep it.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace corvane::databases {
class OrganizationConnections;
}

namespace corvane::managed_mode {

inline constexpr std::uint64_t kConnectionIdleSeconds = 180;

struct CleanupTotals {
  std::uint64_t connections_removed = 0;
  std::uint64_t organizations_removed = 0;
};

// One pass at `now_seconds` (whole seconds since the Unix epoch).
CleanupTotals clean_db_connections(databases::OrganizationConnections& cache,
                                   std::uint64_t now_seconds);

// The endless task over the process's cache: a pass at once, then every 60 seconds.
boost::asio::awaitable<void> run_db_connection_cleanup();

}  // namespace corvane::managed_mode
