/*
 * Provides two independent limits: a token bucket that paces publishes, and a process-wide table
 * that caps how many distinct channels an owner uses. The bucket belongs to the caller and has no
 * lock here, so calls on the same one must not overlap. The channel table is shared by all callers
 * and guarded by its mutex.
 */
#include "realtime/limits.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "realtime/org_bound.hpp"
#include "realtime/settings.hpp"
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

namespace {

constexpr auto kChannelReuseAge = std::chrono::seconds(3600);

// Owner share key -> channel -> when it was added.
struct ChannelsInUse {
  std::shared_mutex mutex;
  TextMap<TextMap<MonotonicTime>> by_owner;
};

ChannelsInUse& channels_in_use() {
  static ChannelsInUse table;
  return table;
}

}  // namespace

RateBucket new_rate_bucket() {
  return new_rate_bucket(publish_rate(), std::chrono::steady_clock::now());
}

RateBucket new_rate_bucket(std::uint64_t rate, MonotonicTime now) {
  // A rate of 0 is raised to 1. The bucket starts full: a rate of 5 allows 5 takes at once, then
  // one every 0.2 s.
  const double r = static_cast<double>(std::max<std::uint64_t>(rate, 1));
  return RateBucket{r, r, r, now};
}

bool take_rate_token(RateBucket& bucket) {
  return take_rate_token(bucket, std::chrono::steady_clock::now());
}

bool take_rate_token(RateBucket& bucket, MonotonicTime now) {
  double elapsed = 0;
  if (now > bucket.last_refill)
    elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
  bucket.last_refill = now;
  bucket.tokens = std::min(bucket.tokens + elapsed * bucket.refill_per_sec, bucket.capacity);
  // A refusal keeps the fraction: 0.4 tokens stay and grow with the next refill.
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool check_channel_cap(std::string_view owner, std::string_view channel) {
  return check_channel_cap(owner, channel, std::chrono::steady_clock::now());
}

bool check_channel_cap(std::string_view owner, std::string_view channel, MonotonicTime now) {
  if (!valid_organization_key(owner)) return false;
  auto& table = channels_in_use();
  {
    std::shared_lock lock(table.mutex);
    if (auto it = table.by_owner.find(owner); it != table.by_owner.end()) {
      // A known channel passes under the shared lock alone, whatever the cap is now, and its
      // timestamp is not renewed.
      if (it->second.find(channel) != it->second.end()) return true;
    }
  }
  const auto cap = channel_cap();
  std::unique_lock lock(table.mutex);
  if (cap == 0) return false;
  auto it = find_or_admit(table.by_owner, owner);
  if (it == table.by_owner.end()) return false;
  auto& channels = it->second;
  // Looked up again because another thread may have added the channel between the two locks.
  if (auto found = channels.find(channel); found != channels.end()) {
    found->second = now;
    return true;
  }
  if (channels.size() >= cap) {
    // Old entries are cleared only when the cap is reached; one added exactly 3600 s ago already
    // goes.
    std::erase_if(channels, [now](const auto& entry) {
      return now - entry.second >= kChannelReuseAge;
    });
  }
  if (channels.size() >= cap) return false;
  channels.emplace(std::string(channel), now);
  return true;
}

}  // namespace corvane::realtime
