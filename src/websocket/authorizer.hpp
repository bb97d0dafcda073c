#pragma once
// The subscribe authorizer: an interface that a WebSocket interface names in
// `subscribe_authorizer` decides, one channel at a time, who may listen on (and publish to) its
// channels. It runs with the channel in its body and the connection's credential in the
// `corvane-jwt` header; a status from 200 to 299, or none, allows.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "templates/run_data.hpp"

namespace corvane::telemetry {
class ApiCounter;
}  // namespace corvane::telemetry

namespace corvane::runners {
struct RunServices;
}

namespace corvane::websocket {

struct ChannelCheck {
  std::string organization;
  std::string environment;
  std::string interface_name;
  std::optional<std::string> credential;
  bool managed = false;
  // A credential that nothing verified at admission (a managed node's non-API-key credential):
  // without an authorizer its channel operations are refused.
  bool unverified = false;
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  std::shared_ptr<const runners::RunServices> services;
  // The connection's client, whom the authorizer's run is for: the hand-over's, shared (never
  // none once admitted).
  std::shared_ptr<const templates::ClientIp> client;
};

// How a channel was decided: refused, allowed because the route names no authorizer (every
// channel is then allowed alike), or allowed by the authorizer for this one channel.
enum class ChannelAccess { Refused, Open, Granted };

// `method` is "SUBSCRIBE" (subscribe and presence entry) or "PUBLISH". Never fails: every
// problem refuses.
boost::asio::awaitable<ChannelAccess> decide_ws_channel(const ChannelCheck& check,
                                                        std::string channel, std::string method);

boost::asio::awaitable<bool> authorize_ws_channel(const ChannelCheck& check, std::string channel,
                                                  std::string method);

inline boost::asio::awaitable<bool> authorize_ws_subscribe(const ChannelCheck& check,
                                                           std::string channel) {
  return authorize_ws_channel(check, std::move(channel), "SUBSCRIBE");
}

}  // namespace corvane::websocket
