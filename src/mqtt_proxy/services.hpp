#pragma once
// What the proxy needs of the broker side of the MQTT system, in one record that the MQTT
// start-up fills once (`set_proxy_services`) before the listeners accept. Every entry may stay
// empty; an empty entry refuses and stores nothing:
//
//   subscription_allowed      empty: no topic has a configuration, so anonymous clients reach
//                             no topic and no subscribe authorizer runs
//   private_interfaces        empty: without namespaces no interface is held from anonymous
//                             clients
//   ingest_intake             null: enriched publishes are dropped with a warning
//   persist_retained_message  empty: retained publishes are not stored
//   run_services              null: authorizer runs use the runner's default services
//   api_counter               null: authorizer runs get an empty counter of their own
//   login_turn                empty: a login waits for its check's turn at the broker, over its
//                             broker link
//
// Tests set the record as they need it; a later set replaces it for connections that read it
// afterwards (each packet reads the current record).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/link_origins.hpp"
#include "mqtt_proxy/enrichment.hpp"
#include "mqtt_proxy/ingest_intake.hpp"

namespace corvane::telemetry {
class ApiCounter;
}  // namespace corvane::telemetry

namespace corvane::config {
struct IntegrationConfig;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::mqtt_proxy {

// The configuration that serves an interface topic, and the name of the topic's interface in it.
struct SubscriptionTarget {
  std::string interface_name;
  std::shared_ptr<const config::IntegrationConfig> config;
};

struct ProxyServices {
  // The configuration serving the organization's interface topic (local mode: any loaded
  // configuration with an interface of that name and an MQTT trigger; managed mode: the
  // control plane's lookup), or nothing.
  std::function<boost::asio::awaitable<std::optional<SubscriptionTarget>>(
      std::string organization_uuid, InterfaceTopic topic)>
      subscription_allowed;

  // The names of the interfaces whose topics run an interface not marked public, as a node
  // without namespaces picks it (by the interface name alone): what anonymous clients are kept
  // from there.
  std::function<std::vector<std::string>()> private_interfaces;

  std::shared_ptr<IngestIntake> ingest_intake;

  // Called for each retained client PUBLISH that keeps its retain flag, with the topic as the
  // client wrote it: an empty payload deletes the stored message, any other replaces it. The
  // callee returns at once (it stores in a task of its own, where there is a store at all) and
  // reports its own failures.
  std::function<void(std::string organization_uuid, std::string topic, std::string payload,
                     std::uint8_t qos)>
      persist_retained_message;

  std::shared_ptr<const runners::RunServices> run_services;
  // The process's request counter, handed to every authorizer run (the MQTT start-up's).
  std::shared_ptr<telemetry::ApiCounter> api_counter;

  // A login's turn at the broker's login checks, for the client address it counts under, waited
  // for before the proxy opens the login's broker link: the token to file with the link, whose
  // check then runs in that turn; none when the login is to be answered busy unchecked.
  std::function<boost::asio::awaitable<std::shared_ptr<core::LinkToken>>(
      std::string client_address)>
      login_turn;
};

void set_proxy_services(ProxyServices services);
// The current record (an empty one until set).
std::shared_ptr<const ProxyServices> proxy_services();

// Whether the target's interface has `public` set: the one mark of what anonymous clients reach.
bool serves_public_interface(const SubscriptionTarget& target);

// Whether the topic is an interface topic of a public interface of the organization's
// configuration: it parses, a configuration serves it and that configuration's interface of the
// topic's interface name has `public` set. False in every other case.
boost::asio::awaitable<bool> authorize_subscription(std::shared_ptr<const ProxyServices> services,
                                                    std::string organization_uuid,
                                                    std::string topic);

}  // namespace corvane::mqtt_proxy
