#pragma once
// The realtime hub's settings, read from the environment at every use (a changed value applies
// at its next reading). Numbers are plain unsigned decimals with one optional leading "+", not
// trimmed; anything else gives the default silently. 0 is a value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::realtime {

// Per connection and per organization (CORVANE__RT_MAX_SUBS_PER_CONN 1000,
// CORVANE__RT_MAX_PRESENCE_PER_CONN 100, CORVANE__RT_MAX_PUBLISH_RATE 1000 per second,
// CORVANE__RT_MAX_TOPICS 100000 channels in use, CORVANE__RT_MAX_RETAINED 1000 retained
// channels or topics).
std::uint64_t subscription_limit();
std::uint64_t presence_limit();
std::uint64_t publish_rate();
std::uint64_t channel_cap();
std::uint64_t retained_cap();

// CORVANE__RT_MAX_ORGS (100000): the most organizations that each of the node's tables keyed by
// organization (channels in use, retained channels, history, presence, connections) holds at
// once. Organization keys come from clients, so without it the tables have no bound.
std::uint64_t organization_cap();

// CORVANE__WS_HISTORY_MAX (100, 0 turns history off), CORVANE__WS_HISTORY_TTL_SECS (3600), and
// the history's byte bounds: CORVANE__WS_HISTORY_CHANNEL_MAX_BYTES (1048576) per channel,
// CORVANE__WS_HISTORY_ORG_MAX_BYTES (16777216) per organization and CORVANE__WS_HISTORY_MAX_BYTES
// (268435456) for the node.
std::uint64_t history_depth();
std::uint64_t history_ttl_secs();
std::uint64_t history_byte_cap();
std::uint64_t history_organization_byte_share();
std::uint64_t history_channel_byte_share();

// CORVANE__WS_MESH_TOKEN when set to a non-empty value.
std::optional<std::string> ws_mesh_token();
// The token set and non-empty, or CORVANE__WS_MESH_PEERS or CORVANE__WS_MESH_DNS set at all.
bool mesh_configured();
// CORVANE__WS_MESH_PORT, 0 to 65535; anything else 8081.
std::uint16_t mesh_port();
// CORVANE__WS_MESH_SELF when set to a non-empty value.
std::optional<std::string> mesh_self();
// CORVANE__WS_MESH_REFRESH_SECS: 15 by default, at least 2.
std::chrono::seconds mesh_refresh_interval();
// CORVANE__WS_MESH_GOSSIP_SECS: 5 by default; below 3 gives 2.
std::chrono::seconds mesh_gossip_interval();
// CORVANE__WS_MESH_MAX_INFLIGHT (1000): deliveries to one peer in flight at once; past it a
// message is dropped for that peer.
std::uint64_t mesh_deliveries_per_peer();

}  // namespace corvane::realtime
