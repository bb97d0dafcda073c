/*
 * Decides whether a WebSocket connection may use a channel, by running the authorizer interface
 * that the connection's own interface names and reading the run's status code. The route is
 * resolved at each check, and the authorizer runs on that same configuration. A failed lookup, a
 * missing credential or an unknown authorizer refuses the channel before anything runs. The
 * yes-or-no form reduces the three-way decision to a bool.
 */
#include "websocket/authorizer.hpp"

#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "runners/interface_run.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/org_config.hpp"

namespace corvane::websocket {

// `check` is held by reference across both suspensions, so the caller must keep it alive until the
// decision is returned.
boost::asio::awaitable<ChannelAccess> decide_ws_channel(const ChannelCheck& check,
                                                        std::string channel, std::string method) {
  auto resolving = resolve_ws_route(check.organization, check.environment, check.interface_name,
                                    check.managed);
  auto route = co_await std::move(resolving);
  if (!route) {
    (void)route.error().reported(kGatewayTarget);
    co_return ChannelAccess::Refused;
  }
  const auto& interfaces = route->config->interfaces;
  auto found = interfaces.find(check.interface_name);
  const bool has_authorizer =
      found != interfaces.end() && found->second && found->second->subscribe_authorizer;
  // With no authorizer, nothing here could verify an unverified credential, so that connection is
  // refused; others find the channel open. A null interface entry counts as having no authorizer.
  if (!has_authorizer) co_return check.unverified ? ChannelAccess::Refused : ChannelAccess::Open;
  if (!check.credential) co_return ChannelAccess::Refused;
  const std::string& authorizer = *found->second->subscribe_authorizer;
  if (!interfaces.contains(authorizer)) {
    CORVANE_WARN(kGatewayTarget, "subscribe_authorizer interface not found in the config; denying",
                 {"authorizer", authorizer}, {"interface", check.interface_name});
    co_return ChannelAccess::Refused;
  }
  runners::RunRequest request;
  request.organization_uuid = check.organization;
  request.environment = check.environment;
  request.interface_name = authorizer;
  request.config = route->config;
  request.api_counter = check.api_counter;
  request.input.method = std::move(method);
  request.input.path = authorizer;
  boost::json::object body;
  body["channel"] = std::move(channel);
  request.input.body = std::move(body);
  boost::json::object headers;
  headers["corvane-jwt"] = *check.credential;
  request.input.headers = std::move(headers);
  if (check.client) request.input.ip = *check.client;
  auto run = runners::run_interface(std::move(request), check.services);
  const auto result = co_await std::move(run);
  // A run without a status code grants access: none or 204 gives Granted, 302 or 403 gives
  // Refused.
  const bool allowed = !result.http_code || (*result.http_code >= 200 && *result.http_code <= 299);
  co_return allowed ? ChannelAccess::Granted : ChannelAccess::Refused;
}

boost::asio::awaitable<bool> authorize_ws_channel(const ChannelCheck& check, std::string channel,
                                                  std::string method) {
  auto deciding = decide_ws_channel(check, std::move(channel), std::move(method));
  // Open and Granted both become true.
  co_return co_await std::move(deciding) != ChannelAccess::Refused;
}

}  // namespace corvane::websocket
