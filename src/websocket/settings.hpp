#pragma once
// The WebSocket gateway's settings, read from the environment by the start-up and published
// process-wide (the defaults until then), and the in-process router of the realtime channels
// with the server's publisher link.
//
// Numbers are decimal digits with one optional leading "+", not trimmed; anything else, or a
// value that does not fit the field, gives the default silently.

#include <cstdint>

#include "realtime/connections.hpp"

namespace corvane::websocket {

struct WsSettings {
  std::uint32_t max_connections_per_org = 5;  // CORVANE__WS_MAX_CONN_PER_ORG; 0: no limit
  std::uint64_t max_frame_bytes = 65536;      // CORVANE__WS_MAX_FRAME_BYTES
  std::uint64_t auth_cache_ttl_secs = 30;     // CORVANE__WS_AUTH_CACHE_TTL; 0 counts as 1
  std::uint64_t out_queue_capacity = 256;     // CORVANE__WS_OUT_QUEUE; 0 counts as 1
};

// The values the environment holds now.
WsSettings read_ws_settings();
realtime::ConnectionSettings read_connection_settings();

// Read the environment, log the values and publish them.
void init_ws_settings();
void init_connection_settings();

// A copy of the published record.
WsSettings current_ws_settings();

// Creates the router of the realtime channels (100,000 links, 1024 queued packets per link) and
// the server's publisher link "__ws_server_publisher", once; later calls do nothing.
void init_pubsub_router();

// The outbound queue's capacity for a setting: at least 1, at most 2^61 - 1.
std::uint64_t out_queue_capacity(const WsSettings& settings);

}  // namespace corvane::websocket
