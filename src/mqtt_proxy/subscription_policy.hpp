#pragma once
// Whether a client's SUBSCRIBE reaches the backend broker: the reserved and global namespaces,
// the per-connection subscription cap, anonymous clients held to public interface topics, and
// the subscribe authorizers of interfaces (another interface of the configuration, run for each
// filter of its topics, bounded by 5 seconds and read fail-closed).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/services.hpp"

namespace corvane::mqtt_proxy {

inline constexpr std::chrono::seconds kAuthorizerTimeLimit{5};

enum class AuthorizerVerdict : std::uint8_t { Allowed, Denied, TimedOut };

// Runs the subscribe authorizers of the filters' interfaces one filter after the other; the first
// denial (a status outside 200-299, or an authorizer the configuration lacks) decides. The runs
// go on `executor`; past `limit` the body is cancelled and the verdict is TimedOut. Filters none
// of which is an interface topic are allowed at once, without a run.
boost::asio::awaitable<AuthorizerVerdict> authorize_subscribe_filters(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::vector<std::string> filters, boost::asio::any_io_executor executor,
    std::chrono::steady_clock::duration limit = kAuthorizerTimeLimit);

// Whether every topic an anonymous client's filter can match is an interface topic of the
// interface the filter names: no wildcard in the environment or interface level, and a trigger
// that can never be blank (its first level literal and not blank, or at least four levels in
// every match). Filters without wildcards are topics and always pass here.
bool anonymous_filter_stays_public(std::string_view filter);

// What becomes of one SUBSCRIBE.
struct SubscribeDecision {
  enum class Kind : std::uint8_t {
    Forward,  // `packet` goes to the backend broker; the count grows by `filter_count`
    Drop,     // nothing is sent; the client gets no SUBACK
    Refuse,   // `packet` is a failure SUBACK for the client (over the subscription cap, an
              // anonymous wildcard); nothing goes to the broker
    Close,    // the packet cannot be read while namespacing is on: the connection ends
  };
  Kind kind = Kind::Drop;
  std::string packet;
  std::uint64_t filter_count = 0;
  std::vector<std::string> filters;  // with Forward: the effective filters as the client wrote them
  std::string reason;                // with Close
};

// The policy for the SUBSCRIBE `packet` of `connection`, which has subscribed
// `subscription_count` filters so far. Logs every refusal.
boost::asio::awaitable<SubscribeDecision> decide_subscribe(
    std::string_view packet, ConnectionRef connection, std::uint64_t subscription_count,
    std::shared_ptr<const ProxyServices> services, boost::asio::any_io_executor executor);

}  // namespace corvane::mqtt_proxy
