#pragma once
// Where a run's outbound connections may go. In the managed run modes a run acts for an
// organization, and what it reaches is what that organization's configuration names, never the
// node itself: its loopback services, the cloud's metadata service, link-local and unspecified
// addresses, the node's own addresses, Unix domain sockets and (by default) its private
// networks. Every outbound kind asks the one decision below for the address it is about to
// connect to, after the name is resolved, so that what is checked is what is connected to (a
// name that resolves differently a second time cannot turn the check).
//
// The node's own connections (its control plane, its peers, its trace export) are `Reach::Node`
// and are never checked. Self-hosted nodes check nothing unless the operator asks for it.
//
//   CORVANE__EGRESS        open | public | private; default public in the managed modes, open
//                          elsewhere. public: only public addresses; private: private ranges too
//                          (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7); open: no check.
//   CORVANE__EGRESS_ALLOW  networks a run may reach whatever the level, comma-separated:
//                          10.20.0.0/16, 10.1.2.3:5432, [fd12::/16], [::1]:8080.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reach.hpp"
#include "core/run_mode.hpp"

namespace corvane::core {

enum class EgressLevel : std::uint8_t { Open, Public, Private };

struct EgressNetwork {
  std::uint8_t bytes[16] = {};  // IPv4 as ::ffff:a.b.c.d
  unsigned prefix = 128;        // of the 128 bits
  std::optional<std::uint16_t> port;
};

struct EgressPolicy {
  EgressLevel level = EgressLevel::Open;
  std::vector<EgressNetwork> allow;
};

// The policy the settings give for a run mode; the message names the setting that is wrong.
std::expected<EgressPolicy, std::string> egress_policy_from(
    RunMode mode, const std::function<std::optional<std::string>(const char*)>& lookup);

// Reads the settings from the environment and makes their policy the process's.
std::expected<void, std::string> install_egress_policy(RunMode mode);
void install_egress_policy(EgressPolicy policy);

// Whether connections of `reach` are checked at all: a run's, under a policy that is not open.
bool egress_checked(Reach reach);

// Why a connection of `reach` to the address (and its port) is refused; nothing when it may go.
std::optional<std::string> egress_refusal(const sockaddr* address, socklen_t length, Reach reach);
std::optional<std::string> egress_refusal(std::string_view numeric_address, std::uint16_t port,
                                          Reach reach);
// Why a connection of `reach` to a Unix domain socket is refused; nothing when it may go.
std::optional<std::string> unix_socket_refusal(std::string_view path, Reach reach);

// The refusal of a run's database entry that names no user: the client library would log in as
// the node's own user (its operating-system account, its Kerberos tickets).
std::string unnamed_user_refusal();

// Whether a failure text holds a refusal of the policy (every refusal ends by naming the
// setting), for callers that pass refusals on where other failures stay generic.
bool holds_egress_refusal(std::string_view failure);

// The addresses `host` resolves to that a connection of `reach` may go to, as numeric texts in
// the resolver's order, for clients that connect by address so that what was checked is what
// they reach. Blocking (the system resolver). Fails with the resolver's error, or with the first
// refusal when no address may be reached.
std::expected<std::vector<std::string>, std::string> resolve_for_egress(std::string_view host,
                                                                       std::uint16_t port,
                                                                       Reach reach);

}  // namespace corvane::core
