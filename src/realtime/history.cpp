#include "realtime/history.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "core/log.hpp"
#include "core/timeout.hpp"
#include "realtime/org_bound.hpp"
#include "realtime/settings.hpp"
#include "realtime/shares.hpp"
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

namespace {

constexpr std::string_view kTarget = "corvane_realtime::history";
// What an entry costs beyond its JSON text and its topic: the entry, its list slot and its place
// in the shares.
constexpr std::size_t kEntryOverhead = 96;

struct Stored {
  HistoryEntry entry;
  std::size_t bytes = 0;
};

struct Channel {
  std::string owner;  // organization_share_key of the topic's organization
  std::deque<Stored> entries;
};

// Every full bound takes room from the largest holder below it: a channel's own oldest entries,
// then the organization's largest channel, then the node's largest organization's largest
// channel. So traffic on one channel only ever pushes out its own entries until it is larger than
// the others, and a small channel keeps its history whatever its neighbours publish.
struct Store {
  std::shared_mutex mutex;
  TextMap<Channel> topics;
  TextMap<LargestShares> channels_of;  // owner -> topic -> bytes
  LargestShares owners;                // owner -> bytes
  OrganizationTopics organizations;
  std::size_t entries = 0;

  void remove_topic(TextMap<Channel>::iterator it) {
    std::size_t bytes = 0;
    for (const auto& stored : it->second.entries) bytes += stored.bytes;
    entries -= it->second.entries.size();
    owners.remove(it->second.owner, bytes);
    if (auto shares = channels_of.find(it->second.owner); shares != channels_of.end()) {
      shares->second.remove(it->first, bytes);
      if (shares->second.owners() == 0) channels_of.erase(shares);
    }
    organizations.release(it->first);
    topics.erase(it);
  }

  // Drops the topic's oldest entry, and the topic with its last one.
  void pop_oldest(TextMap<Channel>::iterator it) {
    auto& channel = it->second;
    const std::size_t bytes = channel.entries.front().bytes;
    if (channel.entries.size() == 1) {
      remove_topic(it);
      return;
    }
    channel.entries.pop_front();
    --entries;
    owners.remove(channel.owner, bytes);
    channels_of[channel.owner].remove(it->first, bytes);
  }

  // The largest channel of an owner, other than `keep` (the channel appended to, while its only
  // entry is the new one) unless that is the owner's only channel.
  std::optional<std::string> largest_channel(const std::string& owner, std::string_view keep) {
    auto shares = channels_of.find(owner);
    if (shares == channels_of.end()) return std::nullopt;
    auto largest = shares->second.largest(keep);
    if (!largest) largest = shares->second.largest();
    return largest ? std::optional<std::string>(std::string(*largest)) : std::nullopt;
  }
};

Store& store() {
  static Store instance;
  return instance;
}

std::size_t size_setting(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, SIZE_MAX));
}

}  // namespace

std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void append_history(std::string_view topic, std::shared_ptr<const boost::json::value> data,
                    std::size_t data_bytes) {
  append_history(topic, std::move(data), data_bytes, wall_clock_ms());
}

void append_history(std::string_view topic, std::shared_ptr<const boost::json::value> data,
                    std::size_t data_bytes, std::int64_t now_ms) {
  const auto depth = history_depth();
  if (depth == 0) return;
  const auto node_cap = size_setting(history_byte_cap());
  const auto organization_share = size_setting(history_organization_byte_share());
  const auto channel_share = size_setting(history_channel_byte_share());
  const std::size_t bytes = data_bytes + topic.size() * 2 + kEntryOverhead;
  // An entry larger than its channel's share would only push every other entry out before itself.
  if (bytes > std::min({node_cap, organization_share, channel_share})) return;
  std::string owner = organization_share_key(split_channel_topic(topic).org);
  auto& s = store();
  std::unique_lock lock(s.mutex);
  auto it = s.topics.find(topic);
  if (it == s.topics.end()) {
    if (!s.organizations.admit(topic)) {
      lock.unlock();
      CORVANE_DEBUG(kTarget, "WS history not kept: the node holds the most organizations",
                    {"topic", topic});
      return;
    }
    it = s.topics.try_emplace(std::string(topic)).first;
    it->second.owner = std::move(owner);
  }
  auto& channel = it->second;
  channel.entries.push_back(Stored{{now_ms, std::move(data)}, bytes});
  ++s.entries;
  s.owners.add(channel.owner, bytes);
  auto& channels = s.channels_of[channel.owner];
  channels.add(it->first, bytes);
  // The channel's own bounds: its depth and its share, the oldest first. Both leave the new entry
  // (it fits the share alone), so the topic stays.
  while (channel.entries.size() > depth || channels.held(it->first) > channel_share) {
    s.pop_oldest(it);
  }
  // The organization's share, then the node's bound, from the largest below each.
  const std::string appended = it->first;
  const auto keep = [&]() -> std::string_view {
    auto found = s.topics.find(appended);
    return found != s.topics.end() && found->second.entries.size() == 1
               ? std::string_view(appended)
               : std::string_view();
  };
  const std::string publisher = channel.owner;
  const auto pop_largest_of = [&](const std::string& owner) {
    auto largest = s.largest_channel(owner, keep());
    auto found = largest ? s.topics.find(*largest) : s.topics.end();
    if (found == s.topics.end()) return false;
    s.pop_oldest(found);
    return true;
  };
  while (s.owners.held(publisher) > organization_share && pop_largest_of(publisher)) {
  }
  while (s.owners.total() > node_cap) {
    auto owner_of = s.owners.largest();
    if (!owner_of || !pop_largest_of(std::string(*owner_of))) break;
  }
}

std::vector<HistoryEntry> read_history(std::string_view topic, std::uint64_t n) {
  auto& s = store();
  std::shared_lock lock(s.mutex);
  std::vector<HistoryEntry> out;
  auto it = s.topics.find(topic);
  if (it == s.topics.end() || n == 0) return out;
  const auto& list = it->second.entries;
  const std::size_t skip = list.size() > n ? list.size() - static_cast<std::size_t>(n) : 0;
  out.reserve(list.size() - skip);
  for (std::size_t i = skip; i < list.size(); ++i) out.push_back(list[i].entry);
  return out;
}

std::size_t sweep_history(std::int64_t now_ms, std::uint64_t ttl_secs) {
  std::int64_t cutoff = 0;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ttl_secs <= max / 1000) {
    const auto ttl_ms = static_cast<std::int64_t>(ttl_secs * 1000);
    if (ttl_ms <= now_ms) cutoff = now_ms - ttl_ms;
  }
  auto& s = store();
  std::unique_lock lock(s.mutex);
  std::size_t removed = 0;
  for (auto it = s.topics.begin(); it != s.topics.end();) {
    auto next = std::next(it);
    if (it->second.entries.empty() || it->second.entries.back().entry.timestamp_ms < cutoff) {
      s.remove_topic(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

std::chrono::seconds history_sweep_pause(std::uint64_t ttl_secs) {
  const auto quarter = ttl_secs / 4;
  if (quarter < 61) return std::chrono::seconds(60);
  constexpr std::uint64_t year = 365ull * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(quarter, year)));
}

boost::asio::awaitable<void> history_sweeper() {
  for (;;) {
    const auto ttl = history_ttl_secs();
    auto pause = core::sleep_for(history_sweep_pause(ttl));
    co_await std::move(pause);
    sweep_history(wall_clock_ms(), ttl);
  }
}

void spawn_history_sweeper(boost::asio::io_context& context) {
  boost::asio::co_spawn(context, history_sweeper(), boost::asio::detached);
}

HistoryUsage history_usage() {
  auto& s = store();
  std::shared_lock lock(s.mutex);
  return {s.topics.size(), s.entries, s.owners.total(), s.organizations.organizations()};
}

}  // namespace corvane::realtime
