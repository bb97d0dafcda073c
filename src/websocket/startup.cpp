/*
 * Brings up the realtime side of the gateway in one pass: settings first, then the router, then
 * the background work on the given io_context, so the work starts with the published settings in
 * place.
 */
#include "websocket/startup.hpp"

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "realtime/connections.hpp"
#include "realtime/discovery.hpp"
#include "realtime/gossip.hpp"
#include "realtime/history.hpp"
#include "realtime/settings.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/settings.hpp"

namespace corvane::websocket {

// An Asio awaitable is lazy, so nothing here runs until the caller awaits or spawns it.
boost::asio::awaitable<void> init_websocket_system(boost::asio::io_context& io) {
  init_ws_settings();
  init_connection_settings();
  init_pubsub_router();
  realtime::spawn_connection_expiry(io);
  realtime::spawn_history_sweeper(io);
  if (realtime::mesh_configured()) {
    realtime::start_mesh_discovery(io);
  } else if (env::is_clustered()) {
    CORVANE_WARN(kGatewayTarget,
                 "CORVANE__CLUSTERED is set but the realtime node mesh is not configured. "
                 "WebSocket/MQTT publishes will reach only the subscribers connected to THIS node; "
                 "subscribers on other nodes will never see them. Set CORVANE__WS_MESH_TOKEN plus "
                 "CORVANE__WS_MESH_DNS (or CORVANE__WS_MESH_PEERS) and CORVANE__WS_MESH_SELF. "
                 "Ignore this if you do not use realtime channels.");
  }
  // Gossip needs more than discovery does: the mesh must be configured and this node's own mesh
  // address must be known.
  if (realtime::mesh_configured() && realtime::mesh_self()) realtime::spawn_mesh_gossip(io);
  co_return;
}

}  // namespace corvane::websocket
