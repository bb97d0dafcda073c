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
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

namespace {

constexpr std::string_view kTarget = "corvane_realtime::history";
// What an entry costs beyond its JSON text and its topic: the entry, its list slot and its place
// in the node-wide order.
constexpr std::size_t kEntryOverhead = 96;

struct Stored {
  HistoryEntry entry;
  std::size_t bytes = 0;
  std::uint64_t seq = 0;
};

// An entry's place in the node-wide order of appends. Entries that left their list otherwise
// (depth trim, sweep) leave their place behind as stale until it reaches the front or the order
// is rebuilt.
struct Place {
  std::string topic;
  std::uint64_t seq = 0;
};

struct Store {
  std::shared_mutex mutex;
  TextMap<std::deque<Stored>> topics;
  OrganizationTopics organizations;
  std::deque<Place> order;
  std::size_t stale = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::uint64_t next_seq = 1;

  void forget(const Stored& stored) {
    bytes -= stored.bytes;
    --entries;
  }

  void remove_topic(TextMap<std::deque<Stored>>::iterator it) {
    for (const auto& stored : it->second) forget(stored);
    stale += it->second.size();
    organizations.release(it->first);
    topics.erase(it);
  }

  // Drops the oldest entries of the node until the store fits its byte bound.
  void evict(std::size_t cap) {
    while (bytes > cap && !order.empty()) {
      Place place = std::move(order.front());
      order.pop_front();
      auto it = topics.find(place.topic);
      if (it == topics.end() || it->second.empty() || it->second.front().seq != place.seq) {
        if (stale > 0) --stale;
        continue;
      }
      forget(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) remove_topic(it);
    }
  }

  // Rebuilds the order from the lists when stale places outnumber live ones.
  void compact() {
    if (stale <= entries + 1024) return;
    std::vector<std::pair<std::uint64_t, const std::string*>> live;
    live.reserve(entries);
    for (const auto& [topic, list] : topics)
      for (const auto& stored : list) live.emplace_back(stored.seq, &topic);
    std::sort(live.begin(), live.end());
    std::deque<Place> rebuilt;
    for (const auto& [seq, topic] : live) rebuilt.push_back({*topic, seq});
    order = std::move(rebuilt);
    stale = 0;
  }
};

Store& store() {
  static Store instance;
  return instance;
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
  const auto byte_cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(history_byte_cap(), SIZE_MAX));
  const std::size_t bytes = data_bytes + topic.size() * 2 + kEntryOverhead;
  // An entry larger than the whole store would only push every other entry out before itself.
  if (bytes > byte_cap) return;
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
  }
  Stored stored;
  stored.entry = {now_ms, std::move(data)};
  stored.bytes = bytes;
  stored.seq = s.next_seq++;
  s.order.push_back({std::string(topic), stored.seq});
  s.bytes += stored.bytes;
  ++s.entries;
  it->second.push_back(std::move(stored));
  while (it->second.size() > depth) {
    s.forget(it->second.front());
    it->second.pop_front();
    ++s.stale;
  }
  s.evict(byte_cap);
  s.compact();
}

std::vector<HistoryEntry> read_history(std::string_view topic, std::uint64_t n) {
  auto& s = store();
  std::shared_lock lock(s.mutex);
  std::vector<HistoryEntry> out;
  auto it = s.topics.find(topic);
  if (it == s.topics.end() || n == 0) return out;
  const auto& list = it->second;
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
    if (it->second.empty() || it->second.back().entry.timestamp_ms < cutoff) {
      s.remove_topic(it);
      ++removed;
    }
    it = next;
  }
  s.compact();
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
  return {s.topics.size(), s.entries, s.bytes, s.organizations.organizations()};
}

}  // namespace corvane::realtime
