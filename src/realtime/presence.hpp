#pragma once
// Presence: who is on a channel. A connection enters a channel with a member (an identifier of
// its choosing and a state value), leaves it, or closes; each change is published on the channel
// itself as {"$presence": {"action", "id", "state"}}, so subscribers on every node see it. The
// member list a client asks for is this node's members completed with those of the mesh peers.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace corvane::realtime {

struct Member {
  std::string id;
  boost::json::value state;  // null when the client gave none
  bool operator==(const Member&) const = default;
};

enum class PresenceEnter { Entered, LimitReached };

// Refused as LimitReached when the connection holds CORVANE__RT_MAX_PRESENCE_PER_CONN channels,
// when the node holds CORVANE__RT_MAX_ORGS organizations and this one is new, and for an
// organization key that cannot prefix a topic.
boost::asio::awaitable<PresenceEnter> enter_presence(std::string org, std::string channel,
                                                     std::string connection_id, Member member);
boost::asio::awaitable<void> leave_presence(std::string org, std::string channel,
                                            std::string connection_id);
// Leaves every channel the connection entered, each with its leave event.
boost::asio::awaitable<void> drop_connection_presence(std::string connection_id);

// This node's members of the channel, in table order (two connections may hold one identifier).
std::vector<Member> local_presence_members(std::string_view org, std::string_view channel);
// This node's members merged with the mesh peers' answers, unique by identifier.
boost::asio::awaitable<std::vector<Member>> presence_members(std::string org,
                                                             std::string channel);

boost::json::value presence_event(std::string_view action, const Member& member);
// [{"id": ..., "state": ...}, ...]: the members as the presence endpoint and frames carry them.
boost::json::array members_json(const std::vector<Member>& members);

}  // namespace corvane::realtime
