#pragma once
// The session protocol of a realtime connection: JSON text frames that subscribe to channels of
// the organization, unsubscribe, publish, and enter, leave and list presence. The recognition
// rule decides whether a frame is one of them; every other frame runs the route's interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "realtime/limits.hpp"
#include "realtime/presence.hpp"
#include "websocket/authorizer.hpp"
#include "websocket/delivery_gate.hpp"

namespace corvane::realtime {
class Link;
class OutboundFrames;
}  // namespace corvane::realtime

namespace corvane::websocket {

struct SubscribeMessage {
  std::vector<std::string> channels;
  std::uint64_t history = 0;
};
struct UnsubscribeMessage {
  std::vector<std::string> channels;
};
struct PublishMessage {
  std::vector<std::string> channels;  // at least one
  boost::json::value data;
  bool retain = false;
};
struct PresenceEnterMessage {
  std::string channel;  // not empty
  realtime::Member member;
};
struct PresenceLeaveMessage {
  std::string channel;
};
struct PresenceGetMessage {
  std::string channel;
};

// A frame whose deciding key is a session message's but whose fields are missing or of the wrong
// type: answered with `{"cx_error": error}`, never run as a frame of the interface.
struct MalformedMessage {
  std::string error;
};

using SessionMessage =
    std::variant<SubscribeMessage, UnsubscribeMessage, PublishMessage, PresenceEnterMessage,
                 PresenceLeaveMessage, PresenceGetMessage, MalformedMessage>;

// The first of cx_subscribe, cx_unsubscribe, cx_publish, cx_presence_enter, cx_presence_leave,
// cx_presence_get present in an object decides; nothing when the frame is no object or holds none
// of them; a MalformedMessage when the deciding one's value does not qualify.
std::optional<SessionMessage> recognize_session_message(const boost::json::value& frame);

// A string gives one channel, an array its strings in order, anything else none.
std::vector<std::string> channel_list(const boost::json::value& value);

struct SessionContext {
  ChannelCheck check;  // organization key, route, credential, mode, counter, run services
  std::string connection_id;
  // Whom the connection's channels in use and retained channels count under (the hand-over's
  // owner: its organization, or an unverified connection's client address).
  std::string owner;
  std::shared_ptr<realtime::OutboundFrames> outbound;
  std::uint64_t subscription_count = 0;
  realtime::RateBucket bucket;
  std::shared_ptr<realtime::Link> link;  // none when the attach failed
  // What the connection's live messages go through; the writer's, which looks at each.
  std::shared_ptr<DeliveryGate> gate;
  // The channels this connection registered for gossip, one entry per subscription.
  std::vector<std::string> registered;
};

// Handles one message; replies go on the outbound queue without waiting (dropped when full).
boost::asio::awaitable<void> handle_session_message(SessionContext& session,
                                                    SessionMessage message);

// At close: the connection's channels leave the gossip registry.
void release_session_channels(SessionContext& session);

}  // namespace corvane::websocket
