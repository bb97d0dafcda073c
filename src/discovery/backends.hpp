#pragma once
// The static, Docker and Kubernetes backends of service discovery (DNS is in dns.hpp). Each
// returns its members in its own order or one error text.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/discover.hpp"
#include "discovery/member.hpp"

namespace corvane::discovery {

using Members = std::expected<std::vector<DiscoveredMember>, std::string>;

// Each text split at ",", pieces trimmed, blank, "~" and "null" pieces dropped; "host:port"
// pieces with a valid port carry it. Never fails; order and duplicates kept.
std::vector<DiscoveredMember> discover_static(const std::vector<std::string>& list);

// The running containers of the Docker Engine on its Unix socket whose labels match all given
// ones; the address on `network` (the first attached network when unset). Sorted by name. A run
// under the egress policy (core/egress.hpp) asks only the Engine whose socket the operator names
// for runs in CORVANE__EGRESS_DOCKER_SOCKET, and is refused without one.
boost::asio::awaitable<Members> discover_docker(config::DiscoverDocker block);

// The pods of one namespace listed through the cluster's API server as the pod's service
// account, the cluster CA the only trusted root. Sorted by name. A run under the egress policy
// uses only the API server and service-account directory the operator names for runs
// (CORVANE__EGRESS_K8S_API, CORVANE__EGRESS_K8S_SA_DIR), never the node's own.
boost::asio::awaitable<Members> discover_kubernetes(config::DiscoverKubernetes block);

// The members of a parsed pod list (steps shared by the backend and its tests).
std::vector<DiscoveredMember> pods_to_members(const boost::json::value& list,
                                              const config::DiscoverKubernetes& block);

// Whether the text is a Kubernetes namespace name: 1 to 63 lower-case letters, digits and "-",
// beginning and ending with a letter or digit.
bool is_namespace_name(std::string_view text);

}  // namespace corvane::discovery
