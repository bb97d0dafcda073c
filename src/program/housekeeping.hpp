#pragma once
// The 60-second housekeeping (the hosted-variable cache of the template engine and the discovery
// cache), and the control-plane database entry of the managed server mode.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/types/database.hpp"

namespace corvane::program {

// One pass over the process's hosted-variable cache with the current wall-clock time.
void sweep_stale_entries();

// Sweeps at once and then every 60 seconds, catching up missed ticks, until the process ends.
boost::asio::awaitable<void> housekeeping_ticker();

// The managed server mode's control-plane PostgreSQL connection as a database entry.
config::Database control_plane_database(std::string host, std::uint16_t port, std::string user,
                                        std::string pass, std::string dbname);

}  // namespace corvane::program
