/*
 * Finds the addresses of the other mesh nodes and keeps the latest list for readers in the
 * process. A background loop asks the sources in a fixed order: a configured static list, then DNS
 * names, then the Tailscale status command. An empty optional from discovery means the lookup
 * failed and the cached list stays; a list, even an empty one, replaces it. Readers get a shared
 * pointer to an immutable vector, so a refresh swaps the pointer and never changes a list in use.
 */
#include "realtime/discovery.hpp"

#include <algorithm>
#include <expected>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/model/record.hpp"
#include "config/reading/json_text_deserializer.hpp"
#include "core/child_process.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "discovery/dns.hpp"
#include "realtime/settings.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_realtime::mesh";
constexpr auto kTailscaleDeadline = std::chrono::seconds(10);
constexpr std::size_t kTailscaleOutputLimit = std::size_t{4} << 20;

struct PeerListSlot {
  std::shared_mutex mutex;
  // Starts as an empty list rather than a null pointer, so readers before the first refresh can
  // dereference it.
  PeerList list = std::make_shared<const std::vector<std::string>>();
};

PeerListSlot& mesh_peer_list() {
  static PeerListSlot slot;
  return slot;
}

// Comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> comma_pieces(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find(',', start);
    const auto piece = text::trim_unicode_whitespace(
        value.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// "host:port" split at its last colon, brackets taken off an IPv6 host; the port as the platform's
// resolver reads it.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_target(
    std::string_view target) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8081"
  // gives host "::1" and port 8081.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = target.substr(0, colon);
  const auto port = text::parse_plain_u64(target.substr(colon + 1));
  if (!port || *port > 65535) return std::unexpected("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), static_cast<std::uint16_t>(*port)};
}

// The standard text of a socket address: "1.2.3.4:80" or "[::1]:80".
std::string authority_text(std::string_view address, std::uint16_t port) {
  // A colon can only mean IPv6 here, as the port is passed separately; without brackets its end
  // and the port would run together.
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

#define TS_STATUS_FIELDS(F) F(boost::json::value, peer, .key("Peer"))
struct TsStatus {
  CORVANE_RECORD_FIELDS(TS_STATUS_FIELDS)
};
CORVANE_RECORD_INFO(TsStatus, TS_STATUS_FIELDS, .skip_unknown())

}  // namespace

// The lock covers only the copy of the pointer. The caller's copy keeps its vector alive after
// later refreshes, so one call gives a stable snapshot and a new call is needed to see changes.
PeerList mesh_peers() {
  auto& slot = mesh_peer_list();
  std::shared_lock lock(slot.mutex);
  return slot.list;
}

std::optional<std::vector<std::string>> static_mesh_peers(std::string_view value) {
  auto pieces = comma_pieces(value);
  // Nothing, not an empty list, for a value such as " , ", so that discover_mesh_peers goes on to
  // the next source.
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

asio::awaitable<DnsPeers> discover_dns_peers(std::string value) {
  DnsPeers result;
  const auto names = comma_pieces(value);
  if (names.empty()) co_return result;
  const auto port = mesh_port();
  const auto self = mesh_self();
  if (!self) {
    CORVANE_WARN(kTarget,
                 "CORVANE__WS_MESH_DNS is set but CORVANE__WS_MESH_SELF is not — cannot exclude "
                 "this node from its own peer list, so DNS discovery is disabled. Set "
                 "CORVANE__WS_MESH_SELF to this node's mesh authority (e.g. $(POD_IP):8081).");
    // Found with no peers, not a failure: discover_mesh_peers then stops here instead of asking
    // Tailscale, and the refresh stores an empty list.
    result.outcome = DnsPeers::Outcome::Found;
    co_return result;
  }
  bool any_resolved = false;
  for (const auto& name : names) {
    // A name with its own port keeps it; otherwise the mesh port is added, so "workers" with port
    // 8081 is looked up as "workers:8081".
    std::string target =
        name.find(':') != std::string::npos ? name : fmt::format("{}:{}", name, port);
    auto split = split_target(target);
    // Holds the split error, or an empty text that the lookup result replaces, so both kinds of
    // failure reach the single check below.
    std::expected<std::vector<std::string>, std::string> addresses =
        std::unexpected(split ? std::string() : split.error());
    if (split) {
      auto lookup = discovery::resolve_host(split->first, {});
      addresses = co_await std::move(lookup);
    }
    if (!addresses) {
      CORVANE_DEBUG(kTarget, "mesh DNS discovery lookup failed", {"name", target},
                    {"error", addresses.error()});
      continue;
    }
    // Set even when the addresses turn out to be only this node: a node alone in DNS has an empty
    // peer list, which differs from a failed lookup.
    any_resolved = true;
    for (const auto& ip : *addresses) {
      std::string address = authority_text(ip, split->second);
      if (address == *self) continue;
      // Several names can resolve to the same address, which must be listed once.
      if (std::find(result.peers.begin(), result.peers.end(), address) != result.peers.end())
        continue;
      result.peers.push_back(std::move(address));
    }
  }
  // Only a failure of every name counts as failed; one success is enough to replace the cached
  // list with what was found.
  if (!any_resolved) {
    result.outcome = DnsPeers::Outcome::AllFailed;
    result.peers.clear();
    co_return result;
  }
  // DNS may return addresses in a different order each time; sorting gives the same list for the
  // same set of peers.
  std::sort(result.peers.begin(), result.peers.end());
  result.outcome = DnsPeers::Outcome::Found;
  co_return result;
}

std::optional<std::vector<std::string>> read_tailscale_peers(std::string_view output,
                                                             std::uint16_t port) {
  TsStatus status;
  // Unreadable output or a missing Peer object gives nothing, while an object without matching
  // peers gives an empty list.
  if (!config::read_json_text(output, status) || !status.peer.is_object()) return std::nullopt;
  std::vector<std::string> peers;
  for (const auto& [key, value] : status.peer.get_object()) {
    const auto* peer = value.if_object();
    if (!peer) continue;
    const auto* online = peer->if_contains("Online");
    // A missing or non-boolean Online counts as offline, so the peer is left out.
    const bool is_online = online && online->is_bool() && online->get_bool();
    std::string name;
    // DNS names may end in the root dot, stripped below: "node-a.net." with port 8081 becomes
    // "node-a.net:8081". A name that is missing or only dots ends up empty and is not listed.
    if (const auto* dns = peer->if_contains("DNSName"); dns && dns->is_string())
      name = std::string(dns->get_string());
    while (!name.empty() && name.back() == '.') name.pop_back();
    const auto* tags = peer->if_contains("Tags");
    if (!tags || !tags->is_array()) continue;
    for (const auto& tag : tags->get_array()) {
      if (!tag.is_string()) continue;
      if (tag.get_string() != "tag:production" && tag.get_string() != "tag:worker") continue;
      if (is_online && !name.empty()) peers.push_back(fmt::format("{}:{}", name, port));
      // The first matching tag decides, so a peer carrying both tags is added once.
      break;
    }
  }
  return peers;
}

asio::awaitable<std::optional<std::vector<std::string>>> discover_tailscale_peers() {
  process::ChildOptions options;
  options.argv = {"tailscale", "status", "--json"};
  // Bounds how long a hanging command can hold up the discovery loop, which waits for it.
  options.deadline = kTailscaleDeadline;
  options.output_cap = kTailscaleOutputLimit;
  auto op = process::run_child(std::move(options));
  auto run = co_await std::move(op);
  if (!run || run->exit_code != 0) co_return std::nullopt;
  co_return read_tailscale_peers(run->out, mesh_port());
}

asio::awaitable<std::optional<std::vector<std::string>>> discover_mesh_peers() {
  if (auto value = env::text_setting("CORVANE__WS_MESH_PEERS")) {
    // A setting that holds no peers falls through to DNS instead of fixing an empty list.
    if (auto peers = static_mesh_peers(*value)) co_return peers;
  }
  if (auto value = env::text_setting("CORVANE__WS_MESH_DNS")) {
    auto op = discover_dns_peers(std::move(*value));
    auto dns = co_await std::move(op);
    if (dns.outcome == DnsPeers::Outcome::Found) co_return std::move(dns.peers);
    if (dns.outcome == DnsPeers::Outcome::AllFailed) co_return std::nullopt;
  }
  auto op = discover_tailscale_peers();
  auto tailscale = co_await std::move(op);
  // Unlike a DNS failure, a failed Tailscale query counts as no peers, so the refresh clears the
  // cached list.
  co_return tailscale ? std::move(*tailscale) : std::vector<std::string>();
}

asio::awaitable<void> refresh_mesh_peers() {
  auto op = discover_mesh_peers();
  auto found = co_await std::move(op);
  auto& slot = mesh_peer_list();
  if (!found) {
    // Copied out so that the lock is released before the warning is logged.
    std::size_t held = 0;
    {
      std::shared_lock lock(slot.mutex);
      held = slot.list->size();
    }
    CORVANE_WARN(kTarget, "mesh peer discovery failed — keeping cached peers",
                 {"peer_count", held});
    co_return;
  }
  CORVANE_DEBUG(kTarget, "realtime mesh peer list refreshed", {"peer_count", found->size()});
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(*found));
  // Declared outside the locked block, so if this was the last reference the old vector is freed
  // after the lock is released and readers don't wait for it.
  PeerList old;
  {
    std::unique_lock lock(slot.mutex);
    old = std::exchange(slot.list, std::move(fresh));
  }
}

asio::awaitable<void> run_mesh_discovery() {
  for (;;) {
    auto run = refresh_mesh_peers();
    // The first refresh starts without a pause, and each is awaited before the next, so refreshes
    // in this loop never overlap. The interval is read again every round and counts from the end
    // of a refresh.
    co_await std::move(run);
    auto pause = core::sleep_for(mesh_refresh_interval());
    co_await std::move(pause);
  }
}

void start_mesh_discovery(asio::io_context& context) {
  asio::co_spawn(context, run_mesh_discovery(), asio::detached);
}

}  // namespace corvane::realtime
