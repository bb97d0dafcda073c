#pragma once
// The managed server run mode (CX_RUN_MODE=SERVER_MANAGED_CX): log output, region, master key,
// global cache, the two control-plane pools from the sealed bundle, the capture tenant map, the
// background tasks, Ctrl-C, the MQTT system, the interface databases and last the managed API
// server, which installs execution capture before it serves.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::program {

// The control-plane connection members of the sealed bundle.
struct ControlPlaneMembers {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string pass;
};

// Reads "db_host", "db_port", "db_user" and "db_pass" of the bundle's value. "db_port" must be an
// integer from 0 to 65535: a larger one would otherwise wrap to another port.
std::expected<ControlPlaneMembers, std::string> control_plane_members(const boost::json::value& bundle);

// Runs the mode until the managed API server returns; every start-up stop ends the process with
// one line before the node serves.
boost::asio::awaitable<void> run_server_managed();

}  // namespace corvane::program
