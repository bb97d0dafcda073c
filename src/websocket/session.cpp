/*
 * Carries out session messages that have already been recognised: handle_session_message picks the
 * operation by the variant's type, and the operation works on the caller's SessionContext. Replies
 * and errors are JSON frames pushed through send() onto the outbound queue, so no operation waits
 * for the client to read. Subscribe, publish and presence operations consult the interface's
 * authorizer before they touch the realtime layer, apart from leaving presence and from listing it
 * with a verified credential. The context keeps the subscription count, the rate bucket and the
 * list of gossip registrations between messages, and release_session_channels gives those
 * registrations back when the connection closes.
 */
#include "websocket/session.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "realtime/connections.hpp"
#include "realtime/gossip.hpp"
#include "realtime/history.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"
#include "realtime/settings.hpp"
#include "realtime/shares.hpp"
#include "realtime/topics.hpp"
#include "websocket/log_targets.hpp"

namespace corvane::websocket {

namespace json = boost::json;

namespace {

// Whom the session's channels count under; a session made without an owner counts under its
// organization.
std::string channel_owner(const SessionContext& session) {
  // The cap checks in subscribe and publish both come through here, so a channel counts under the
  // same key whichever of the two used it first.
  return session.owner.empty() ? realtime::organization_share_key(session.check.organization)
                               : session.owner;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

void send(SessionContext& session, const json::object& frame) {
  // A session without an outbound queue drops the frame silently. The result of try_put is
  // ignored, so callers cannot learn that a reply was lost and must not depend on its arrival.
  if (session.outbound) session.outbound->try_put(corvane::json::to_text(json::value(frame)));
}

// {"cx_error": text, "channels": [...]} when any channel was refused.
void send_refused(SessionContext& session, std::string_view text,
                  const std::vector<std::string>& channels) {
  // Callers pass their list unconditionally; an empty one produces no frame.
  if (channels.empty()) return;
  json::object frame;
  frame["cx_error"] = text;
  frame["channels"] = string_array(channels);
  send(session, frame);
}

// Channels are names everywhere but in a subscription, where "+" and "#" are filters.
constexpr std::string_view kWildcardRefused = "wildcard channel not allowed";

// {"cx_error": text, "channel": channel}.
void send_channel_error(SessionContext& session, std::string_view text, const std::string& channel) {
  json::object frame;
  frame["cx_error"] = text;
  frame["channel"] = channel;
  send(session, frame);
}

// Tests each channel on its own, so one refusal does not stop the others. Whatever the reason for
// a refusal, the client gets the same "subscribe denied" frame, and only the log tells a reached
// cap or a link failure apart. The message is taken by value because the coroutine suspends while
// authorizing and needs its strings to stay alive.
boost::asio::awaitable<void> subscribe(SessionContext& session, SubscribeMessage message) {
  const std::uint64_t limit = realtime::subscription_limit();
  const std::string& org = session.check.organization;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  for (auto& channel : message.channels) {
    // Tested per channel, before the authorizer is asked. With a limit of 100 and 98 subscriptions
    // held, a request for three channels that pass the other checks gets two (98 to 99, 99 to 100)
    // and the third is refused.
    if (session.subscription_count >= limit) {
      refused.push_back(std::move(channel));
      continue;
    }
    auto authorizing = decide_ws_channel(session.check, channel, "SUBSCRIBE");
    const ChannelAccess access = co_await std::move(authorizing);
    if (access == ChannelAccess::Refused) {
      refused.push_back(std::move(channel));
      continue;
    }
    // Comes after authorization, so a channel the authorizer refused never reaches the cap check.
    if (!realtime::check_channel_cap(channel_owner(session), channel)) {
      CORVANE_WARN(kGatewayTarget, "distinct-topic cap reached; subscribe refused (abuse audit #11)",
                   {"organization_uuid", org}, {"channel", channel});
      refused.push_back(std::move(channel));
      continue;
    }
    if (!session.link) {
      refused.push_back(std::move(channel));
      continue;
    }
    // The link works with topics that combine organization and channel, while the gate, the
    // registry and the replies use the channel name the client sent.
    auto subscribed = session.link->subscribe(realtime::channel_topic(org, channel));
    if (!subscribed) {
      CORVANE_WARN(kGatewayTarget, "WS pub/sub subscribe failed", {"channel", channel},
                   {"error", "subscribe error: " + subscribed.error()});
      refused.push_back(std::move(channel));
      continue;
    }
    // Reached only once the link has accepted the topic, so refused channels use up none of the
    // limit.
    ++session.subscription_count;
    // A filter the authorizer allowed reaches channels it was not asked about: each is asked
    // about before its first message is sent.
    if (session.gate) {
      session.gate->subscribed(channel, realtime::has_wildcard(channel),
                               access == ChannelAccess::Granted, session.check);
    }
    // Registration and the entry in registered belong together: each entry is paid back by one
    // unregister_channel call, on unsubscribe or at close. The name is copied into registered
    // before it is moved into accepted; the other way round would record a moved-from string.
    realtime::register_channel(org, channel);
    session.registered.push_back(channel);
    accepted.push_back(std::move(channel));
  }
  if (!accepted.empty()) {
    json::object frame;
    frame["cx_subscribed"] = string_array(accepted);
    send(session, frame);
  }
  // Sent after the confirmation, so a partly successful request gets two frames: the accepted
  // channels, then the refused ones.
  send_refused(session, "subscribe denied", refused);
  if (message.history == 0) co_return;
  const std::uint64_t depth = realtime::history_depth();
  // Only accepted channels are replayed, after cx_subscribed has been queued. A filter is skipped
  // because it names no single topic whose history could be read.
  for (const auto& channel : accepted) {
    if (realtime::has_wildcard(channel)) continue;
    // The client's number is capped by the configured depth: asking for 500 with a depth of 100
    // reads 100, and a depth of 0 reads nothing.
    const std::uint64_t n = std::min(message.history, depth);
    if (n == 0) continue;
    for (const auto& entry : realtime::read_history(realtime::channel_topic(org, channel), n)) {
      json::object frame;
      frame["cx_channel"] = channel;
      // An entry without data still gives a frame, with data set to null.
      frame["data"] = entry.data ? *entry.data : json::value(nullptr);
      frame["cx_history"] = true;
      send(session, frame);
    }
  }
}

void unsubscribe(SessionContext& session, const UnsubscribeMessage& message) {
  const std::string& org = session.check.organization;
  if (session.link) {
    for (const auto& channel : message.channels) {
      session.link->unsubscribe(realtime::channel_topic(org, channel));
      if (session.gate) session.gate->unsubscribed(channel);
      if (session.subscription_count > 0) --session.subscription_count;
      // registered holds one entry per subscription, so only the first match goes. After two
      // subscriptions to "a", one unsubscribe removes one entry and unregisters once; the second
      // entry stays for a later unsubscribe or for the close. A channel with no entry is not
      // unregistered, which keeps the calls balanced.
      auto held = std::find(session.registered.begin(), session.registered.end(), channel);
      if (held != session.registered.end()) {
        session.registered.erase(held);
        realtime::unregister_channel(org, channel);
      }
    }
  }
  json::object frame;
  // Echoes the requested list as it came, including channels that were not held.
  frame["cx_unsubscribed"] = string_array(message.channels);
  send(session, frame);
}

// Passes the channels through three sieves: wildcards, the authorizer, then the cap. Each sieve
// reports its refusals in a frame of its own and the rest go on. For ["a", "b/+", "c"] with "c"
// denied, the client gets a wildcard error for "b/+", "publish denied" for "c", and cx_published
// with ["a"].
boost::asio::awaitable<void> publish(SessionContext& session, PublishMessage message) {
  // One token pays for the whole frame, however many channels it lists. It is taken before any
  // authorizer call, so a frame over the rate costs no authorization.
  if (!realtime::take_rate_token(session.bucket)) {
    send(session, json::object{{"cx_error", "publish rate limit exceeded"}});
    co_return;
  }
  const std::string& org = session.check.organization;
  // Writing to a channel needs what reading it needs: the interface's authorizer decides.
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::vector<std::string> wildcards;
  for (auto& channel : message.channels) {
    if (realtime::has_wildcard(channel)) {
      wildcards.push_back(std::move(channel));
      continue;
    }
    auto authorizing = authorize_ws_channel(session.check, channel, "PUBLISH");
    if (co_await std::move(authorizing)) {
      allowed.push_back(std::move(channel));
    } else {
      denied.push_back(std::move(channel));
    }
  }
  send_refused(session, kWildcardRefused, wildcards);
  send_refused(session, "publish denied", denied);
  std::vector<std::string> remaining;
  std::vector<std::string> capped;
  for (auto& channel : allowed) {
    if (realtime::check_channel_cap(channel_owner(session), channel)) {
      remaining.push_back(std::move(channel));
    } else {
      capped.push_back(std::move(channel));
    }
  }
  send_refused(session, "topic limit reached", capped);
  if (remaining.empty()) co_return;
  // Built before the call below moves remaining away; afterwards the names would no longer be
  // there for the reply.
  json::array published = string_array(remaining);
  auto publishing =
      realtime::realtime_publish(org, std::move(remaining), std::move(message.data), message.retain,
                                 session.owner);
  const std::size_t delivered = co_await std::move(publishing);
  json::object frame;
  frame["cx_published"] = std::move(published);
  frame["delivered"] = delivered;
  send(session, frame);
}

boost::asio::awaitable<void> presence_enter(SessionContext& session, PresenceEnterMessage message) {
  if (realtime::has_wildcard(message.channel)) {
    send_channel_error(session, kWildcardRefused, message.channel);
    co_return;
  }
  auto authorizing = authorize_ws_subscribe(session.check, message.channel);
  if (!co_await std::move(authorizing)) {
    send_channel_error(session, "presence denied", message.channel);
    co_return;
  }
  // The entry is made under this connection's id, the same id presence_leave passes to take it out
  // again.
  auto entering = realtime::enter_presence(session.check.organization, message.channel,
                                           session.connection_id, std::move(message.member));
  if (co_await std::move(entering) == realtime::PresenceEnter::LimitReached) {
    send_channel_error(session, "presence limit reached", message.channel);
    co_return;
  }
  send(session, json::object{{"cx_presence_entered", message.channel}});
}

// Asks no authorizer, since it passes only this connection's own id. The confirmation is queued
// once the removal has finished.
boost::asio::awaitable<void> presence_leave(SessionContext& session, PresenceLeaveMessage message) {
  auto leaving =
      realtime::leave_presence(session.check.organization, message.channel, session.connection_id);
  co_await std::move(leaving);
  send(session, json::object{{"cx_presence_left", message.channel}});
}

boost::asio::awaitable<void> presence_get(SessionContext& session, PresenceGetMessage message) {
  // Draws on the same bucket as publish, so listing presence and publishing share one rate budget.
  if (!realtime::take_rate_token(session.bucket)) {
    send(session, json::object{{"cx_error", "presence get rate limit exceeded"}});
    co_return;
  }
  if (realtime::has_wildcard(message.channel)) {
    send_channel_error(session, kWildcardRefused, message.channel);
    co_return;
  }
  // Listing who is on a channel is reading it: an unverified credential needs the authorizer.
  if (session.check.unverified) {
    auto authorizing = authorize_ws_subscribe(session.check, message.channel);
    if (!co_await std::move(authorizing)) {
      send_channel_error(session, "presence denied", message.channel);
      co_return;
    }
  }
  auto listing = realtime::presence_members(session.check.organization, message.channel);
  auto members = co_await std::move(listing);
  json::object presence;
  presence["channel"] = message.channel;
  presence["members"] = realtime::members_json(members);
  json::object frame;
  frame["cx_presence"] = std::move(presence);
  send(session, frame);
}

}  // namespace

// Calls for one session must not overlap: subscribe tests the count before it awaits the
// authorizer and raises it afterwards, and nothing here takes a lock. The session is held by
// reference and has to outlive the awaited operation.
boost::asio::awaitable<void> handle_session_message(SessionContext& session,
                                                    SessionMessage message) {
  if (auto* m = std::get_if<SubscribeMessage>(&message)) {
    // An empty list ends without any reply, whereas an empty unsubscribe is answered with an empty
    // cx_unsubscribed.
    if (m->channels.empty()) co_return;
    auto op = subscribe(session, std::move(*m));
    co_await std::move(op);
  } else if (auto* m = std::get_if<UnsubscribeMessage>(&message)) {
    unsubscribe(session, *m);
  } else if (auto* m = std::get_if<PublishMessage>(&message)) {
    auto op = publish(session, std::move(*m));
    co_await std::move(op);
  } else if (auto* m = std::get_if<PresenceEnterMessage>(&message)) {
    auto op = presence_enter(session, std::move(*m));
    co_await std::move(op);
  } else if (auto* m = std::get_if<PresenceLeaveMessage>(&message)) {
    auto op = presence_leave(session, std::move(*m));
    co_await std::move(op);
  } else if (auto* m = std::get_if<PresenceGetMessage>(&message)) {
    auto op = presence_get(session, std::move(*m));
    co_await std::move(op);
  } else if (auto* m = std::get_if<MalformedMessage>(&message)) {
    send(session, json::object{{"cx_error", std::move(m->error)}});
  }
}

// Unregisters once per entry, so a channel subscribed twice is given back twice. Clearing the list
// makes a second call do nothing. The link, the gate and presence are not touched here.
void release_session_channels(SessionContext& session) {
  for (const auto& channel : session.registered) {
    realtime::unregister_channel(session.check.organization, channel);
  }
  session.registered.clear();
}

}  // namespace corvane::websocket
