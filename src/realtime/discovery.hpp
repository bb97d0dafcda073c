#pragma once
// The list of the mesh's other nodes ("host:port" authorities), refreshed by one background task
// from the first source that applies: the static list CORVANE__WS_MESH_PEERS, DNS names
// (CORVANE__WS_MESH_DNS, without this node's own CORVANE__WS_MESH_SELF), or the machine's
// Tailscale status (`tailscale status --json`: online peers tagged tag:production or tag:worker).
// Readers take the current list as one shared snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace corvane::realtime {

using PeerList = std::shared_ptr<const std::vector<std::string>>;

// The current list; empty before the first discovery.
PeerList mesh_peers();

// The static list: comma-separated, pieces trimmed, empty ones dropped, order and repeats kept.
// Nothing when no piece remains.
std::optional<std::vector<std::string>> static_mesh_peers(std::string_view value);

struct DnsPeers {
  enum class Outcome { Found, NoNames, AllFailed };
  Outcome outcome = Outcome::NoNames;
  std::vector<std::string> peers;  // sorted, unique, without this node (Found)
};
// Resolves every name (the mesh port appended to names without a colon) with the runtime's
// resolver, which reads /etc/resolv.conf and /etc/hosts as the system's does.
boost::asio::awaitable<DnsPeers> discover_dns_peers(std::string value);

// The entries of a `tailscale status --json` output, or nothing when it is unusable.
std::optional<std::vector<std::string>> read_tailscale_peers(std::string_view output,
                                                             std::uint16_t port);
// Runs `tailscale status --json` (10 s deadline, 4 MiB of output at most); nothing on failure.
boost::asio::awaitable<std::optional<std::vector<std::string>>> discover_tailscale_peers();

// One choice of source as described above; nothing keeps the cached list.
boost::asio::awaitable<std::optional<std::vector<std::string>>> discover_mesh_peers();
// One discovery run: replaces the list, or keeps it with a warning.
boost::asio::awaitable<void> refresh_mesh_peers();
// Forever: a run, then the pause of CORVANE__WS_MESH_REFRESH_SECS.
boost::asio::awaitable<void> run_mesh_discovery();
void start_mesh_discovery(boost::asio::io_context& context);

}  // namespace corvane::realtime
