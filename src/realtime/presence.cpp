#include "realtime/presence.hpp"

#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/join_all.hpp"

#include "realtime/discovery.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh.hpp"
#include "realtime/mesh_messages.hpp"
#include "realtime/org_bound.hpp"
#include "realtime/settings.hpp"
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace {

struct PresenceStore {
  std::shared_mutex mutex;
  TextMap<TextMap<Member>> by_topic;  // topic -> connection_id -> member
  OrganizationTopics organizations;
};

struct ConnectionPresence {
  std::shared_mutex mutex;
  TextMap<TextSet> by_connection;  // connection_id -> topics
};

PresenceStore& presence_store() {
  static PresenceStore table;
  return table;
}

ConnectionPresence& connection_presence() {
  static ConnectionPresence table;
  return table;
}

// Removes the connection's member of the topic (and the topic when it empties), under the
// store's exclusive lock held by the caller.
std::optional<Member> remove_member(PresenceStore& store, std::string_view topic,
                                    std::string_view connection_id) {
  auto it = store.by_topic.find(topic);
  if (it == store.by_topic.end()) return std::nullopt;
  auto found = it->second.find(connection_id);
  if (found == it->second.end()) return std::nullopt;
  Member member = std::move(found->second);
  it->second.erase(found);
  if (it->second.empty()) {
    store.organizations.release(it->first);
    store.by_topic.erase(it);
  }
  return member;
}

asio::awaitable<void> announce(std::string org, std::string channel, std::string_view action,
                               const Member& member) {
  std::vector<std::string> channels{std::move(channel)};
  auto op = realtime_publish(std::move(org), std::move(channels), presence_event(action, member),
                             false);
  co_await std::move(op);
}

}  // namespace

boost::json::value presence_event(std::string_view action, const Member& member) {
  boost::json::object inner;
  inner["action"] = action;
  inner["id"] = member.id;
  inner["state"] = member.state;
  boost::json::object event;
  event["$presence"] = std::move(inner);
  return event;
}

boost::json::array members_json(const std::vector<Member>& members) {
  boost::json::array out;
  out.reserve(members.size());
  for (const auto& member : members) {
    boost::json::object entry;
    entry["id"] = member.id;
    entry["state"] = member.state;
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<PresenceEnter> enter_presence(std::string org, std::string channel,
                                              std::string connection_id, Member member) {
  if (!valid_organization_key(org)) co_return PresenceEnter::LimitReached;
  const auto limit = presence_limit();
  auto& held = connection_presence();
  {
    std::shared_lock lock(held.mutex);
    auto it = held.by_connection.find(connection_id);
    const std::size_t count = it == held.by_connection.end() ? 0 : it->second.size();
    if (count >= limit) co_return PresenceEnter::LimitReached;
  }
  std::string topic = channel_topic(org, channel);
  {
    auto& store = presence_store();
    std::unique_lock lock(store.mutex);
    auto it = store.by_topic.find(topic);
    if (it == store.by_topic.end()) {
      if (!store.organizations.admit(topic)) co_return PresenceEnter::LimitReached;
      it = store.by_topic.try_emplace(topic).first;
    }
    it->second.insert_or_assign(connection_id, member);
  }
  {
    std::unique_lock lock(held.mutex);
    held.by_connection[connection_id].insert(std::move(topic));
  }
  auto op = announce(std::move(org), std::move(channel), "enter", member);
  co_await std::move(op);
  co_return PresenceEnter::Entered;
}

asio::awaitable<void> leave_presence(std::string org, std::string channel,
                                     std::string connection_id) {
  const std::string topic = channel_topic(org, channel);
  std::optional<Member> removed;
  {
    auto& store = presence_store();
    std::unique_lock lock(store.mutex);
    removed = remove_member(store, topic, connection_id);
  }
  {
    auto& held = connection_presence();
    std::unique_lock lock(held.mutex);
    if (auto it = held.by_connection.find(connection_id); it != held.by_connection.end()) {
      if (auto t = it->second.find(topic); t != it->second.end()) it->second.erase(t);
      if (it->second.empty()) held.by_connection.erase(it);
    }
  }
  if (!removed) co_return;
  auto op = announce(std::move(org), std::move(channel), "leave", *removed);
  co_await std::move(op);
}

asio::awaitable<void> drop_connection_presence(std::string connection_id) {
  TextSet topics;
  {
    auto& held = connection_presence();
    std::unique_lock lock(held.mutex);
    auto it = held.by_connection.find(connection_id);
    if (it == held.by_connection.end()) co_return;
    topics = std::move(it->second);
    held.by_connection.erase(it);
  }
  struct Left {
    std::string org, channel;
    Member member;
  };
  std::vector<Left> left;
  {
    auto& store = presence_store();
    std::unique_lock lock(store.mutex);
    for (const auto& topic : topics) {
      if (auto member = remove_member(store, topic, connection_id)) {
        const auto parts = split_channel_topic(topic);
        left.push_back({std::string(parts.org), std::string(parts.channel), std::move(*member)});
      }
    }
  }
  for (auto& gone : left) {
    auto op = announce(std::move(gone.org), std::move(gone.channel), "leave", gone.member);
    co_await std::move(op);
  }
}

std::vector<Member> local_presence_members(std::string_view org, std::string_view channel) {
  std::vector<Member> out;
  if (!valid_organization_key(org)) return out;
  const std::string topic = channel_topic(org, channel);
  auto& store = presence_store();
  std::shared_lock lock(store.mutex);
  auto it = store.by_topic.find(topic);
  if (it == store.by_topic.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [connection, member] : it->second) out.push_back(member);
  return out;
}

asio::awaitable<std::vector<Member>> presence_members(std::string org, std::string channel) {
  std::vector<Member> result;
  TextMap<std::size_t> position;  // identifier -> index in result
  auto keep = [&](Member member, bool replace) {
    auto [it, fresh] = position.try_emplace(member.id, result.size());
    if (fresh) {
      result.push_back(std::move(member));
    } else if (replace) {
      result[it->second] = std::move(member);
    }
  };
  // Of this node's members holding one identifier, the later one in table order is kept.
  for (auto& member : local_presence_members(org, channel)) keep(std::move(member), true);

  const auto token = ws_mesh_token();
  if (!token || !valid_organization_key(org)) co_return result;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return result;
  const auto body = std::make_shared<const std::string>(
      write_mesh_presence_query(MeshPresenceQuery{org, channel}));
  auto executor = co_await asio::this_coro::executor;
  using Query = decltype(query_peer_presence({}, {}, body));
  std::vector<Query> queries;
  queries.reserve(peers->size());
  for (const auto& peer : *peers) queries.push_back(query_peer_presence(peer, *token, body));
  auto all = core::join_all(executor, std::move(queries));
  auto [failures, answers, order] = co_await std::move(all);
  (void)order;
  // Merged in peer-list order; a member already known (here or from an earlier peer) stays.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (failures[i] || !answers[i]) continue;
    for (auto& member : *answers[i]) keep(std::move(member), false);
  }
  co_return result;
}

}  // namespace corvane::realtime
