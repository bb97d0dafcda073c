#pragma once
// Which filters of a client's SUBSCRIBE reach the backend broker: the reserved and global
// namespaces, the per-connection subscription cap, anonymous clients held to public interface
// topics, and the subscribe authorizers of interfaces (another interface of the configuration,
// run for each filter of its topics, bounded by 5 seconds and read fail-closed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/services.hpp"
#include "templates/run_data.hpp"

namespace corvane::mqtt_proxy {

inline constexpr std::chrono::seconds kAuthorizerTimeLimit{5};

enum class AuthorizerVerdict : std::uint8_t { Allowed, Denied, TimedOut };

// Runs the subscribe authorizers of the filters' interfaces one filter after the other, within
// one time limit: a verdict per filter, Denied for a status outside 200-299 or an authorizer the
// configuration lacks. The runs go on `executor`, for the subscribing connection's `client`
// (templates::address_client; none: a client whose address is unknown); past `limit` the body
// is cancelled and every verdict is TimedOut. Filters that are no interface topic are allowed at
// once, without a run.
boost::asio::awaitable<std::vector<AuthorizerVerdict>> authorize_each_subscribe_filter(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::optional<templates::ClientIp> client, std::vector<std::string> filters,
    boost::asio::any_io_executor executor,
    std::chrono::steady_clock::duration limit = kAuthorizerTimeLimit);

// The verdict on all the filters together: the first that is not Allowed.
boost::asio::awaitable<AuthorizerVerdict> authorize_subscribe_filters(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::optional<templates::ClientIp> client, std::vector<std::string> filters,
    boost::asio::any_io_executor executor,
    std::chrono::steady_clock::duration limit = kAuthorizerTimeLimit);

// Whether every topic an anonymous client's filter can match is an interface topic of the
// interface the filter names: no wildcard in the environment or interface level, and a trigger
// that can never be blank (its first level literal and not blank, or at least four levels in
// every match). Filters without wildcards are topics and always pass here.
bool anonymous_filter_stays_public(std::string_view filter);

// Whether the filter (a topic is a filter without wildcards) can match a topic that runs the
// interface `interface_name`: ENVIRONMENT/INTERFACE/TRIGGER with none of the three blank.
bool filter_may_reach_interface(std::string_view filter, std::string_view interface_name);

enum class AnonymousReach : std::uint8_t {
  Allowed,
  WildcardBeyondPublic,  // a wildcard filter that may reach topics of non-public interfaces
  NotPublic,             // a topic (or a filter pinned to one interface) of no public interface
};

// What an anonymous client may PUBLISH to or SUBSCRIBE to, one rule whatever the namespacing.
// With namespaces it holds only topics of public interfaces (its namespace has nothing else):
// its wildcards must stay within one interface (anonymous_filter_stays_public) and that
// interface be public. Without them it shares the topics of logged-in clients and is kept from
// every topic a non-public interface runs on (ProxyServices::private_interfaces).
boost::asio::awaitable<AnonymousReach> anonymous_reach(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::string filter);

// What becomes of one SUBSCRIBE. Every filter the client sent is answered: a refused one with
// its own failure code in the SUBACK (0x80 in 3.1.1; MQTT 5: 0x87 not authorized, 0x97 over the
// subscription cap), while the filters accepted beside it still reach the broker.
struct SubscribeDecision {
  enum class Kind : std::uint8_t {
    Forward,  // `packet` (the accepted filters) goes to the broker; the count grows by
              // `filter_count`; `refusals`, when not empty, are owed in the broker's SUBACK
    Refuse,   // every filter is refused: `packet` is the SUBACK for the client, nothing goes to
              // the broker
    Close,    // the packet cannot be read while namespacing is on: the connection ends
  };
  Kind kind = Kind::Refuse;
  std::string packet;
  std::uint64_t filter_count = 0;
  std::vector<std::string> filters;  // with Forward: the effective filters as the client wrote them
  std::uint16_t packet_id = 0;
  // With Forward: one entry per filter of the client's SUBSCRIBE, the refusal code of a filter
  // left out, nothing for a forwarded one; empty when every filter went to the broker.
  std::vector<std::optional<std::uint8_t>> refusals;
  std::string reason;                // with Close
};

// The policy for the SUBSCRIBE `packet` of `connection`, which has subscribed
// `subscription_count` filters so far. Logs every refusal.
boost::asio::awaitable<SubscribeDecision> decide_subscribe(
    std::string_view packet, ConnectionRef connection, std::uint64_t subscription_count,
    std::shared_ptr<const ProxyServices> services, boost::asio::any_io_executor executor);

}  // namespace corvane::mqtt_proxy
