/*
 * Keeps message queues by key in memory, bounded by total size, by limits for each organisation
 * and by message age, and also counts requests in time windows. A write passes validation,
 * housekeeping and the limits before it touches a queue; a read prunes expired messages and hands
 * out shared data. A queue and the totals that mirror it change under the queue's mutex, which
 * on_removed also takes when a queue leaves the store. Callers' own reads and writes drive the
 * cleanup. init_global_cache has to run before global_cache can return an instance.
 */
#include "cache/global_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/env_settings.hpp"
#include "core/log.hpp"

namespace corvane::cache {

namespace {

constexpr std::string_view kTarget = "corvane_cache";
// Charged on top of the data, so that many tiny or empty messages still fill the limits: 100 bytes
// of data count as 292.
constexpr std::uint64_t kMessageOverhead = 192;
// Bounds the work that one caller's operation does in a cleanup pass.
constexpr std::size_t kPassLimit = 500;
// Wide enough for a 64-bit total times 100 in the utilization figure.
__extension__ typedef unsigned __int128 Wide;

// Whole seconds, rounded down, so 1999 ms gives 1. Negative durations become 0, as the cast to
// unsigned would otherwise wrap them to a huge number.
std::uint64_t secs(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<Seconds>(d).count(), 0));
}

// A window × 120, or the largest duration on overflow, never above 7200 s.
Clock::duration idle_reset_after(Clock::duration window) {
  const auto cap = std::chrono::duration_cast<Clock::duration>(Seconds(7200));
  // The limit is divided rather than the window multiplied, so the test itself cannot overflow. A
  // window of 30 s gives 3600 s; one of 90 s would give 10800 s and gets the cap.
  if (window.count() > 0 && window.count() > std::numeric_limits<Clock::rep>::max() / 120) {
    return cap;
  }
  return std::min(window * 120, cap);
}

// Decreases go through saturating_sub, so a counter stops at 0 where a plain subtraction would
// wrap around.
void add_signed(std::atomic<std::uint64_t>& counter, std::int64_t delta) {
  if (delta >= 0) counter.fetch_add(static_cast<std::uint64_t>(delta));
  else saturating_sub(counter, static_cast<std::uint64_t>(-delta));
}

}  // namespace

void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  auto current = counter.load(std::memory_order_relaxed);
  // A failed exchange loads the counter's present value into current, so each round computes from
  // fresh data. Taking 8 from 5 leaves 0.
  while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0)) {
  }
}

std::string_view cache_error_text(CacheError error) {
  switch (error) {
    case CacheError::KeyTooLong: return "Cache key too long (max 256 characters)";
    case CacheError::InvalidKeyFormat:
      return "Invalid key format - only alphanumeric, hyphens, underscores, colons, and slashes "
             "allowed";
    case CacheError::RateLimitExceeded: return "Organization rate limit exceeded";
    case CacheError::InCooldown: return "Organization in cooldown period";
    case CacheError::MessageTooLarge: return "Message too large";
    case CacheError::CacheFull: return "Cache full - global limit reached";
    case CacheError::OrgCacheFull: return "Organization cache limit reached";
    case CacheError::TtlTooLarge: return "TTL exceeds maximum allowed";
    case CacheError::KeyNotFound: return "Key not found";
    case CacheError::OrgKeyLimitExceeded: return "Organization key limit exceeded";
    case CacheError::CacheNotInitialized:
      return "Global cache not initialized - call init_global_cache() first";
    case CacheError::OperationTimeout: return "Fetch function timed out";
  }
  return "Key not found";
}

std::string_view cache_error_name(CacheError error) {
  // Indexed by the enumerator's value, so the order has to follow the enum's declaration, and a
  // new error needs its name at the same position.
  static constexpr std::string_view names[] = {
      "KeyTooLong",    "InvalidKeyFormat", "RateLimitExceeded",   "InCooldown",
      "MessageTooLarge", "CacheFull",      "OrgCacheFull",        "TtlTooLarge",
      "KeyNotFound",   "OrgKeyLimitExceeded", "CacheNotInitialized", "OperationTimeout"};
  return names[static_cast<std::size_t>(error)];
}

// The organisation size limit and the cleanup threshold are not read from the environment here;
// they keep the defaults of CacheConfig.
CacheConfig CacheConfig::from_environment() {
  CacheConfig c;
  c.default_ttl = Seconds(env::env_u64_or("CORVANE__CACHE_DEFAULT_TTL_SECS", 180));
  c.max_ttl = Seconds(env::env_u64_or("CORVANE__CACHE_MAX_TTL_SECS", 3600));
  c.fetch_timeout = Seconds(env::env_u64_or("CORVANE__CACHE_FETCH_TIMEOUT_SECS", 30));
  c.max_total_size_bytes = env::env_u64_or("CORVANE__CACHE_MAX_SIZE_BYTES", 104857600);
  c.max_message_size_bytes = env::env_u64_or("CORVANE__CACHE_MAX_MESSAGE_SIZE_BYTES", 1048576);
  c.max_messages_per_key = env::env_u64_or("CORVANE__CACHE_MAX_MESSAGES_PER_KEY", 50);
  return c;
}

std::uint64_t CacheConfig::estimated_keys() const {
  // With the environment defaults this is 104857600 / 1048576 = 100, so the floor of 10000
  // applies. A message size of 0 skips the division and also ends at the floor.
  const std::uint64_t keys =
      max_message_size_bytes == 0 ? 0 : max_total_size_bytes / max_message_size_bytes;
  return std::max<std::uint64_t>(keys, 10000);
}

std::uint64_t CacheConfig::pressure_line() const {
  const float line = static_cast<float>(max_total_size_bytes) * aggressive_cleanup_threshold;
  // Converting a float of 2^64 or more to a 64-bit integer is undefined, so such a line becomes
  // the largest integer. The negated comparison sends NaN the same way.
  if (!(line < 18446744073709551616.0F)) return std::numeric_limits<std::uint64_t>::max();
  return line <= 0 ? 0 : static_cast<std::uint64_t>(line);
}

std::expected<void, CacheError> validate_cache_key(std::string_view key) {
  if (key.size() > 256) return std::unexpected(CacheError::KeyTooLong);
  if (key.empty()) return std::unexpected(CacheError::InvalidKeyFormat);
  // Read as unsigned bytes and compared with ASCII ranges, so the bytes of a multibyte character
  // are refused.
  for (const unsigned char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return std::unexpected(CacheError::InvalidKeyFormat);
  }
  return {};
}

GlobalCache::GlobalCache(CacheConfig config, NowFn now)
    : config_(config),
      now_(now),
      started_at_(now()),
      unix_at_start_(static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<Seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count(),
          0))),
      pressure_line_(config.pressure_line()) {
  // Built in the constructor body, when the other members already have their values. The callback
  // captures this, so the cache has to stay at one address, and it passes each reported removal to
  // on_removed to keep the totals in step.
  messages_ = std::make_unique<BoundedLru<QueuePtr>>(
      static_cast<std::size_t>(config_.estimated_keys()),
      [this](const std::string& key, const QueuePtr& queue, RemovalCause cause) {
        on_removed(key, queue, cause);
      });
}

// The wall clock is read once at construction and then advanced by now_, so a later change of the
// system time does not move activity timestamps.
std::uint64_t GlobalCache::unix_now() const { return unix_at_start_ + secs(now_() - started_at_); }

// A total exactly on the line is not yet pressure.
bool GlobalCache::under_pressure() const { return total_size_bytes_.load() > pressure_line_; }

std::shared_ptr<OrgStats> GlobalCache::org_stats(const Uuid& org) const {
  return org_stats_.find(org).value_or(nullptr);
}

std::optional<Uuid> GlobalCache::key_owner(std::string_view key) const {
  auto owner = key_owners_.find(key);
  if (!owner) return std::nullopt;
  return owner->org;
}

void GlobalCache::set_org_config(const Uuid& org, OrgCacheConfig config) {
  org_configs_.insert_or_assign(org, config);
}

void GlobalCache::set_key_enabled(std::string_view key, bool enabled) {
  key_enabled_.insert_or_assign(std::string(key), enabled);
}

// The caller must hold the queue's mutex. Only the queue's own total is corrected here; the freed
// bytes and count are returned so that the caller can take them off the shared counters. Messages
// carry their own TTL, so a later one can expire before an earlier one and the whole queue is
// scanned. A message whose age equals its TTL is kept.
std::pair<std::uint64_t, std::uint64_t> GlobalCache::prune(MessageQueue& queue,
                                                           Clock::time_point now) {
  const auto before_size = queue.total_size;
  const auto before_count = queue.messages.size();
  std::uint64_t kept = 0;
  std::erase_if(queue.messages, [&](const CachedMessage& m) {
    const bool expired = now - m.created_at > m.ttl;
    if (!expired) kept += m.size;
    return expired;
  });
  queue.total_size = kept;
  return {before_size > kept ? before_size - kept : 0, before_count - queue.messages.size()};
}

void GlobalCache::on_removed(const std::string& key, const QueuePtr& queue, RemovalCause cause) {
  if (cause == RemovalCause::Replaced) return;
  // Under the queue's mutex, so a writer that still holds the queue either finished its
  // accounting before this or sees it detached and starts over.
  std::lock_guard lock(queue->mutex);
  queue->detached = true;
  const auto size = queue->total_size;
  saturating_sub(total_size_bytes_, size);
  // A queue that was never registered was not counted as a key and has no owner record, so there
  // is nothing more to undo.
  if (!queue->registered) return;
  const MessageQueue* self = queue.get();
  // Compared by queue address: if a new queue has already taken over this key, the record points
  // to that one and has to stay.
  key_owners_.erase_if(key, [&](const KeyOwner& o) { return o.queue == self; });
  if (auto& stats = queue->owner_stats) {
    saturating_sub(stats->total_size_bytes, size);
    // The messages leave with their queue, so they leave the entry count too.
    saturating_sub(stats->total_entries, queue->messages.size());
    saturating_sub(stats->total_keys, 1);
    if (cause == RemovalCause::Capacity) stats->evictions.fetch_add(1);
  }
}

// Counts writes in a window and starts a cooldown once the limit is passed. With a limit of 3,
// calls one to three are allowed, the fourth returns RateLimitExceeded and starts the cooldown,
// and later ones return InCooldown until it ends. If the cooldown ends before the window does, the
// count still stands at 3 and the next call starts another cooldown. The state changes inside the
// upsert callback; logging waits until after it.
std::expected<void, CacheError> GlobalCache::check_org_rate_limit(const Uuid& org,
                                                                  const OrgCacheConfig& config) {
  const auto now = now_();
  const auto idle = idle_reset_after(config.rate_window);
  enum class Outcome { Allow, Cooldown, Exceeded };
  std::uint64_t cooldown_secs = 0;
  std::uint64_t count = 0;
  const auto outcome = org_rate_limits_.upsert(org, [&](std::optional<RateLimitState>& state) {
    // The count starts at 1 because it includes the present call.
    auto fresh = [&] { state = RateLimitState{std::nullopt, 1, now, idle}; };
    if (!state) {
      fresh();
      return Outcome::Allow;
    }
    auto& s = *state;
    // now was read before the upsert, so another thread may have stored a later window start; the
    // negative difference becomes 0.
    const auto elapsed = std::max(now - s.window_start, Clock::duration::zero());
    const bool cooling = s.cooldown_until && now < *s.cooldown_until;
    // A cooldown can be longer than the idle period, and the reset must not cut it short.
    if (elapsed > s.idle_reset_after && !cooling) {
      fresh();
      return Outcome::Allow;
    }
    if (s.cooldown_until) {
      if (now < *s.cooldown_until) {
        cooldown_secs = secs(*s.cooldown_until - now);
        return Outcome::Cooldown;
      }
      s.cooldown_until.reset();
    }
    if (elapsed >= config.rate_window) {
      s.message_count = 0;
      s.window_start = now;
    }
    if (s.message_count < config.max_messages_per_window) {
      ++s.message_count;
      return Outcome::Allow;
    }
    count = s.message_count;
    s.cooldown_until = now + config.cooldown;
    return Outcome::Exceeded;
  });
  switch (outcome) {
    case Outcome::Allow: return {};
    case Outcome::Cooldown: {
      const auto org_text = to_string(org);
      CORVANE_WARN(kTarget, "Organization in cooldown period", {"org_uuid", org_text},
                   {"cooldown_remaining_secs", cooldown_secs});
      return std::unexpected(CacheError::InCooldown);
    }
    case Outcome::Exceeded: {
      const auto org_text = to_string(org);
      CORVANE_WARN(kTarget, "Rate limit exceeded", {"org_uuid", org_text},
                   {"message_count", count}, {"max_messages", config.max_messages_per_window});
      return std::unexpected(CacheError::RateLimitExceeded);
    }
  }
  return {};
}

void GlobalCache::purge_request_counters(Clock::time_point now) {
  request_counters_.purge([&](const WindowCounter& c) {
    const bool idle = now - c.window_start > idle_reset_after(c.window);
    // Each counter holds one share of its owner, taken when it was created. Dropping the counter
    // without giving the share back would shrink what the owner can use.
    if (idle) counter_shares_.give_back(c.owner, 1);
    return idle;
  });
}

void GlobalCache::reclaim_ended_counters(Clock::time_point now) {
  const auto at = now.time_since_epoch().count();
  auto last = last_reclaim_.load(std::memory_order_relaxed);
  // At most one pass a second; a stored 0 means that none has run yet.
  if (last != 0 && at - last < std::chrono::duration_cast<Clock::duration>(Seconds(1)).count()) {
    return;
  }
  // Of several threads that get here with the same old value, one wins the exchange and does the
  // pass, and the others return.
  if (!last_reclaim_.compare_exchange_strong(last, at)) return;
  request_counters_.purge([&](const WindowCounter& c) {
    // This drops a counter as soon as its window has ended, without the long idle wait of
    // purge_request_counters. No count is lost, since check_request_counter would reset it to 0
    // anyway.
    const bool ended = now - c.window_start >= c.window;
    if (ended) counter_shares_.give_back(c.owner, 1);
    return ended;
  });
}

CounterDecision GlobalCache::check_request_counter(const Owner& owner, std::string_view key,
                                                   std::uint64_t limit, Clock::duration window) {
  const auto now = now_();
  // fetch_add returns the old value, so the first check purges, and then every 8192nd after it.
  if (counter_checks_.fetch_add(1) % 8192 == 0) purge_request_counters(now);
  CounterDecision decision;
  decision.limit = limit;
  std::string owned;
  owned.reserve(owner.key().size() + 1 + key.size());
  // The owner's key comes first, so that two owners using the same key count separately.
  owned.append(owner.key()).append(1, '|').append(key);
  // Returns false only when a new counter is needed and the owner has no share left; decision is
  // then untouched, so the callback can be run again. True means that decision holds the answer,
  // which may be a refusal.
  auto count = [&](std::optional<WindowCounter>& c) {
    if (!c) {
      if (!counter_shares_.try_take(owner, 1)) return false;
      c = WindowCounter{1, now, window, owner};
      decision.remaining = limit > 0 ? limit - 1 : 0;
      return true;
    }
    // With a limit of 5 and a window of 60 s begun at 0 s, a sixth call at 45 s is refused with 15
    // s to wait, and a call at 60 s opens a new window.
    if (now - c->window_start >= window) {
      c->count = 0;
      c->window_start = now;
    }
    // The purges judge a counter by its stored window, so this follows the latest call.
    c->window = window;
    if (c->count < limit) {
      ++c->count;
      decision.remaining = limit - c->count;
      return true;
    }
    decision.allowed = false;
    decision.remaining = 0;
    const auto left = window - (now - c->window_start);
    decision.retry_after = std::max(left, Clock::duration::zero());
    return true;
  };
  if (request_counters_.upsert(owned, count)) return decision;
  // No room for a new counter: the ended ones go, then it is asked once more.
  reclaim_ended_counters(now);
  if (request_counters_.upsert(owned, count)) return decision;
  // There is no counter whose end could be told, so the caller is asked to wait a whole window.
  decision.allowed = false;
  decision.remaining = 0;
  decision.retry_after = window;
  return decision;
}

// Runs at the start of each add_message and get_messages call with a valid key. The operation
// number decides which passes are due, so their cost falls on a few calls, and a cache that nobody
// uses is not cleaned.
void GlobalCache::housekeeping() {
  const bool pressure = under_pressure();
  const auto n = operation_count_.fetch_add(1) + 1;
  // Under pressure every 10th operation sweeps instead of every 100th. Writes are refused in that
  // state, so expiry is what brings the total back below the line.
  if (n % 100 == 0 || (pressure && n % 10 == 0)) sweep_expired();
  if (n % 5000 == 0) {
    const auto now_unix = unix_now();
    const auto idle_secs = 2 * secs(config_.max_ttl);
    // Entries are collected first and erased after the scan, so the map is not changed while it is
    // being walked. The callback returns false at the pass limit to end the scan.
    std::vector<Uuid> stale;
    org_stats_.scan([&](const Uuid& org, const std::shared_ptr<OrgStats>& s) {
      const auto last = s->last_activity_timestamp.load();
      const auto age = now_unix > last ? now_unix - last : 0;
      // Only organisations without keys go, once they have been idle for twice the longest TTL:
      // with 3600 s that is 7200 s. A timestamp of 0 means that no activity was recorded.
      if (s->total_keys.load() == 0 && (last == 0 || age >= idle_secs)) stale.push_back(org);
      return stale.size() < kPassLimit;
    });
    for (const auto& org : stale) org_stats_.erase(org);
    const auto now = now_();
    std::vector<Uuid> idle;
    org_rate_limits_.scan([&](const Uuid& org, const RateLimitState& s) {
      const bool cooling = s.cooldown_until && *s.cooldown_until > now;
      // The same test as in check_org_rate_limit, so what is erased here would be started afresh
      // by the next call anyway.
      if (now - s.window_start > s.idle_reset_after && !cooling) idle.push_back(org);
      return idle.size() < kPassLimit;
    });
    for (const auto& org : idle) org_rate_limits_.erase(org);
  }
  if (n % 10007 == 0) {
    std::vector<Uuid> orphans;
    org_configs_.scan([&](const Uuid& org, const OrgCacheConfig&) {
      // A configuration lasts only while its organisation has statistics. After this, a write uses
      // the default limits until set_org_config is called again.
      if (!org_stats_.contains(org)) orphans.push_back(org);
      return orphans.size() < kPassLimit;
    });
    for (const auto& org : orphans) org_configs_.erase(org);
  }
  if (n % 20011 == 0) {
    std::vector<std::string> orphans;
    key_enabled_.scan([&](const std::string& key, bool) {
      if (!key_owners_.contains(key)) orphans.push_back(key);
      return orphans.size() < kPassLimit;
    });
    for (const auto& key : orphans) key_enabled_.erase(key);
  }
  // Purged from here too, so that idle counters go even when check_request_counter is no longer
  // called.
  if (n % 15013 == 0) purge_request_counters(now_());
}

void GlobalCache::sweep_expired() {
  const auto now = now_();
  std::uint64_t cleaned_size = 0;
  std::uint64_t cleaned_entries = 0;
  std::vector<std::pair<std::string, QueuePtr>> empty;
  auto cursor = sweep_cursor_.load(std::memory_order_relaxed);
  // Takes the next batch of queues from where the last sweep stopped, so successive sweeps work
  // through the store. Two threads may load the same cursor and take the same batch; the second
  // then finds the queues already pruned.
  auto batch = messages_->next(kPassLimit, &cursor);
  sweep_cursor_.store(cursor, std::memory_order_relaxed);
  for (auto& [key, queue] : batch) {
    std::lock_guard lock(queue->mutex);
    // on_removed has already taken this queue's bytes off the totals, and a second subtraction
    // would count them twice.
    if (queue->detached) continue;
    const auto [size, count] = prune(*queue, now);
    if (size > 0) {
      cleaned_size += size;
      cleaned_entries += count;
      saturating_sub(total_size_bytes_, size);
      if (auto& stats = queue->owner_stats; stats && queue->registered) {
        saturating_sub(stats->total_size_bytes, size);
        saturating_sub(stats->total_entries, count);
        stats->last_activity_timestamp.store(unix_now());
        stats->expired_entries.fetch_add(count);
      }
    }
    // Only noted here and removed after the loop: removal calls on_removed, which locks this same
    // mutex, and locking it twice in one thread is undefined.
    if (queue->messages.empty()) empty.emplace_back(key, queue);
  }
  for (const auto& [key, queue] : empty) messages_->remove(key, &queue);
  if (cleaned_size > 0) {
    CORVANE_INFO(kTarget, "Cleanup completed", {"total_cleaned_size_bytes", cleaned_size},
                 {"total_cleaned_entries", cleaned_entries});
  }
}

// Checks run in a fixed order, and the first that fails decides the error. The rate limit comes
// after the size and key limits, so a write refused by those uses up none of the window, whereas
// one refused for its TTL has been counted. The queue then keeps at most max_messages messages,
// with 0 treated as 1.
std::expected<void, CacheError> GlobalCache::add_message(const Uuid& org, std::string_view key,
                                                         std::string data, Clock::duration ttl,
                                                         std::uint64_t max_messages) {
  if (auto valid = validate_cache_key(key); !valid) return valid;
  housekeeping();
  if (data.size() > config_.max_message_size_bytes) {
    const auto org_text = to_string(org);
    CORVANE_WARN(kTarget, "Message too large", {"message_size", data.size()},
                 {"max_size", config_.max_message_size_bytes}, {"cache_key", key},
                 {"org_uuid", org_text});
    return std::unexpected(CacheError::MessageTooLarge);
  }
  if (under_pressure()) {
    if (auto stats = org_stats(org)) {
      stats->bypasses.fetch_add(1);
      stats->last_activity_timestamp.store(unix_now());
    }
    total_bypasses_.add();
    const auto org_text = to_string(org);
    CORVANE_WARN(kTarget, "Cache under pressure, bypassing", {"cache_key", key},
                 {"org_uuid", org_text});
    return std::unexpected(CacheError::CacheFull);
  }
  // A key with no entry gives nullopt, which differs from false, so keys are enabled unless
  // switched off. A disabled key reports success although nothing is stored.
  if (key_enabled_.find(key) == std::optional<bool>(false)) {
    const auto org_text = to_string(org);
    CORVANE_DEBUG(kTarget, "Key disabled, skipping write", {"cache_key", key},
                  {"org_uuid", org_text});
    return {};
  }
  OrgCacheConfig limits;
  limits.max_size_bytes = config_.max_org_size_bytes;
  // A configuration set for the organisation replaces all the limits, the size limit from the line
  // above included.
  if (auto set = org_configs_.find(org)) limits = *set;
  bool created_stats = false;
  auto stats = org_stats_.get_or_insert(
      org, [] { return std::make_shared<OrgStats>(); }, &created_stats);
  if (created_stats) {
    const auto org_text = to_string(org);
    CORVANE_DEBUG(kTarget, "Creating new org metadata", {"org_uuid", org_text});
  }

  const std::uint64_t size = data.size() + kMessageOverhead;
  // The full new size is added, with no credit for messages this write would push out. With a
  // limit of 1000 and 800 held, 100 bytes of data count as 292 and are refused.
  if (stats->total_size_bytes.load() + size > limits.max_size_bytes) {
    return std::unexpected(CacheError::OrgCacheFull);
  }
  // The nil organisation, reported as the system one by collect_stats, skips the key and rate
  // limits; the size and TTL limits still hold for it.
  if (!org.is_nil()) {
    // Writing to a key that already has an owner adds no key, so it passes even when the
    // organisation is at its maximum.
    if (!key_owners_.contains(key) && stats->total_keys.load() >= limits.max_keys) {
      const auto org_text = to_string(org);
      CORVANE_WARN(kTarget, "Organization key limit exceeded", {"org_uuid", org_text},
                   {"cache_key", key}, {"max_cache_keys", limits.max_keys});
      return std::unexpected(CacheError::OrgKeyLimitExceeded);
    }
    if (auto rate = check_org_rate_limit(org, limits); !rate) return rate;
  }
  if (ttl > config_.max_ttl || ttl > limits.max_ttl) {
    return std::unexpected(CacheError::TtlTooLarge);
  }

  CachedMessage message{size, std::make_shared<const std::string>(std::move(data)), now_(), ttl};
  const std::uint64_t keep = std::max<std::uint64_t>(max_messages, 1);
  std::uint64_t removed_size = 0;
  std::uint64_t removed_count = 0;
  for (;;) {
    bool created = false;
    auto queue = messages_->get_or_insert(
        key,
        [&] {
          auto q = std::make_shared<MessageQueue>();
          q->owner = org;
          q->owner_stats = stats;
          return q;
        },
        created);
    // Declared after the queue pointer and so released before it, which keeps the mutex alive
    // until it is unlocked.
    std::lock_guard lock(queue->mutex);
    if (queue->detached) continue;  // it left the store after the lookup; take the new one
    // Another organisation's key is not there for this one: it neither reads nor writes it.
    if (queue->owner != org) return std::unexpected(CacheError::KeyNotFound);
    if (!queue->registered) {
      // The first writer to lock a new queue records its owner; the removal listener undoes
      // exactly this, under the same mutex.
      queue->registered = true;
      const MessageQueue* self = queue.get();
      const Uuid owner = queue->owner;
      // A record that is already there keeps its owner but now points to this queue, so a late
      // removal of the old queue no longer matches it.
      key_owners_.upsert(std::string(key), [&](std::optional<KeyOwner>& o) {
        if (!o) o = KeyOwner{owner, self};
        else o->queue = self;
        return 0;
      });
      if (queue->owner_stats) queue->owner_stats->total_keys.fetch_add(1);
    }
    const auto now = now_();
    const auto [expired_size, expired_count] = prune(*queue, now);
    removed_size = expired_size;
    removed_count = expired_count;
    // A loop, because keep may be smaller than on earlier calls. With 5 messages held and keep at
    // 3, the three oldest go and the new one makes 3 again.
    while (queue->messages.size() >= keep) {
      removed_size += queue->messages.front().size;
      ++removed_count;
      queue->messages.pop_front();
    }
    // Moved only here, past the last point where the loop starts over, so a retry still has its
    // message.
    queue->messages.push_back(std::move(message));
    // prune has already taken the expired bytes off the queue's total, so only the pushed-out
    // bytes are subtracted. The shared totals still include both. With 300 expired and 400 live
    // bytes, keep at 1 and a new size of 250, the queue ends at 250 and the shared totals move by
    // 250 - 700 = -450.
    const auto old_total = queue->total_size - std::min(queue->total_size,
                                                        removed_size - expired_size);
    queue->total_size = old_total + size;
    // Totals move while the queue is held, so a removal of this queue always subtracts after.
    const auto size_delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(removed_size);
    const auto entries_delta = 1 - static_cast<std::int64_t>(removed_count);
    add_signed(total_size_bytes_, size_delta);
    add_signed(stats->total_size_bytes, size_delta);
    add_signed(stats->total_entries, entries_delta);
    stats->last_activity_timestamp.store(unix_now());
    if (log::enabled(log::Level::Debug, kTarget)) {
      const auto org_text = to_string(org);
      CORVANE_DEBUG(kTarget, "Message added to cache", {"cache_key", key}, {"org_uuid", org_text},
                    {"size_delta", size_delta}, {"entries_delta", entries_delta},
                    {"removed_count", removed_count});
    }
    break;
  }
  return {};
}

// Returns up to limit messages, oldest first, or all of them without a limit. The results share
// ownership of the bytes, so they stay valid after the lock is released and the queue is pruned.
// An absent key, a queue whose messages have all expired and a limit of 0 each count as a miss and
// give KeyNotFound.
std::expected<std::vector<MessageBytes>, CacheError> GlobalCache::get_messages(
    const Uuid& org, std::string_view key, std::optional<std::uint64_t> limit) {
  if (auto valid = validate_cache_key(key); !valid) return std::unexpected(valid.error());
  housekeeping();
  std::vector<MessageBytes> out;
  auto stats = org_stats(org);
  if (auto queue = messages_->get(key)) {
    std::lock_guard lock((*queue)->mutex);
    // A queue may leave the store between the lookup and the lock; it is then treated as absent.
    if (!(*queue)->detached) {
      const auto [size, count] = prune(**queue, now_());
      if (count > 0) {
        saturating_sub(total_size_bytes_, size);
        if (stats) {
          saturating_sub(stats->total_size_bytes, size);
          saturating_sub(stats->total_entries, count);
          stats->last_activity_timestamp.store(unix_now());
          stats->expired_entries.fetch_add(count);
        }
      }
      const auto& messages = (*queue)->messages;
      const std::size_t take = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                           *limit, messages.size()))
                                     : messages.size();
      out.reserve(take);
      for (std::size_t i = 0; i < take; ++i) out.push_back(messages[i].data);
    }
  }
  if (!out.empty()) {
    if (stats) {
      stats->hits.fetch_add(1, std::memory_order_relaxed);
      stats->last_activity_timestamp.store(unix_now(), std::memory_order_relaxed);
    }
    total_hits_.add();
    return out;
  }
  if (stats) {
    stats->misses.fetch_add(1, std::memory_order_relaxed);
    stats->last_activity_timestamp.store(unix_now(), std::memory_order_relaxed);
  }
  total_misses_.add();
  return std::unexpected(CacheError::KeyNotFound);
}

// The counters are read one by one while other threads may change them, so the figures are close
// to each other in time but are not one consistent snapshot.
CacheStatsReport GlobalCache::collect_stats() const {
  CacheStatsReport report;
  org_stats_.scan([&](const Uuid& org, const std::shared_ptr<OrgStats>& s) {
    OrgCacheFigures f;
    f.org_uuid = org;
    f.total_size_bytes = s->total_size_bytes.load();
    f.total_keys = s->total_keys.load();
    f.total_entries = s->total_entries.load();
    f.last_activity_timestamp = s->last_activity_timestamp.load();
    f.is_system_org = org.is_nil();
    const auto hits = s->hits.load();
    const auto misses = s->misses.load();
    f.hit_rate = hits + misses == 0 ? 0.0
                                    : static_cast<double>(hits) /
                                          static_cast<double>(hits + misses) * 100.0;
    f.total_requests = hits + misses + s->bypasses.load() + s->timeouts.load();
    // The hit rate is weighted by the order of magnitude of the traffic. With 90 hits and 10
    // misses it is 90 * log10(100) / 10 = 18. Below 10 requests the factor is held at 1, so little
    // traffic does not push the score down further.
    f.cache_efficiency_score =
        f.total_requests == 0
            ? 0.0
            : f.hit_rate * std::max(1.0, std::log10(static_cast<double>(f.total_requests))) / 10.0;
    report.org_stats.push_back(f);
    return true;
  });
  std::stable_sort(report.org_stats.begin(), report.org_stats.end(),
                   [](const auto& a, const auto& b) {
                     return a.cache_efficiency_score > b.cache_efficiency_score;
                   });
  // Sorted as a copy, so that org_stats keeps its order by efficiency. Only the first ten places
  // are put in order, as the rest is cut off.
  auto by_size = report.org_stats;
  const auto k = std::min<std::size_t>(10, by_size.size());
  auto larger = [](const auto& a, const auto& b) { return a.total_size_bytes > b.total_size_bytes; };
  std::partial_sort(by_size.begin(), by_size.begin() + static_cast<std::ptrdiff_t>(k),
                    by_size.end(), larger);
  by_size.resize(k);
  report.top_orgs_by_size = std::move(by_size);
  for (const auto& f : report.org_stats) {
    if (f.is_system_org) {
      report.system_org_stats = f;
      break;
    }
  }
  auto& g = report.global_stats;
  g.total_size_bytes = total_size_bytes_.load();
  g.max_size_bytes = config_.max_total_size_bytes;
  // Multiplied before dividing, since integer division first would give 0 for any total below the
  // maximum. The result is rounded down: 52428800 of 104857600 gives 50.
  g.utilization_percent =
      g.max_size_bytes == 0
          ? 0
          : static_cast<std::uint64_t>(static_cast<Wide>(g.total_size_bytes) * 100 /
                                       g.max_size_bytes);
  g.indexed_keys = messages_->size();
  g.total_orgs = report.org_stats.size();
  g.cache_pressure = total_size_bytes_.load() > pressure_line_;
  g.total_hits = total_hits_.load();
  g.total_misses = total_misses_.load();
  g.total_bypasses = total_bypasses_.load();
  g.total_timeouts = total_timeouts_.load();
  // Hits and misses only; the figure for each organisation also includes bypasses and timeouts.
  g.total_requests = g.total_hits + g.total_misses;
  g.global_hit_rate = g.total_requests == 0 ? 0.0
                                            : static_cast<double>(g.total_hits) /
                                                  static_cast<double>(g.total_requests) * 100.0;
  // The rate is an average since construction, not the present load.
  const double elapsed = std::chrono::duration<double>(now_() - started_at_).count();
  g.requests_per_second = elapsed > 0 ? static_cast<double>(g.total_requests) / elapsed : 0.0;
  return report;
}

// Adds up what the queues really hold, without using the running counters, so the two can be
// compared. Expired messages that no one has pruned yet are included. Queues are locked one after
// another, so with writers at work the sums can mix different moments.
GlobalCache::HeldTotals GlobalCache::held_totals() const {
  HeldTotals totals;
  std::unordered_map<Uuid, std::pair<std::uint64_t, std::uint64_t>, UuidHash> owners;
  std::size_t from = 0;
  for (const auto& [key, queue] : messages_->next(std::numeric_limits<std::size_t>::max(), &from)) {
    std::lock_guard lock(queue->mutex);
    std::uint64_t bytes = 0;
    for (const auto& m : queue->messages) bytes += m.size;
    totals.bytes += bytes;
    totals.messages += queue->messages.size();
    auto& o = owners[queue->owner];
    o.first += bytes;
    o.second += queue->messages.size();
  }
  for (const auto& [org, t] : owners) totals.by_owner.emplace_back(org, t.first, t.second);
  return totals;
}

namespace {
// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// fully built cache.
std::atomic<GlobalCache*> instance{nullptr};
std::mutex init_mutex;
}  // namespace

void init_global_cache(std::optional<CacheConfig> config) {
  if (instance.load(std::memory_order_acquire)) return;
  std::lock_guard lock(init_mutex);
  // Tested again under the lock, because another thread may have created the cache while this one
  // waited. The first call's configuration stands, and those of later calls are ignored.
  if (instance.load(std::memory_order_acquire)) return;
  const auto c = config ? *config : CacheConfig::from_environment();
  CORVANE_INFO(kTarget, "Initializing global workflow cache", {"estimated_keys", c.estimated_keys()},
               {"max_total_size_bytes", c.max_total_size_bytes},
               {"max_org_size_bytes", c.max_org_size_bytes},
               {"default_ttl_secs", secs(c.default_ttl)},
               {"aggressive_cleanup_threshold", c.aggressive_cleanup_threshold});
  // Lives until the process ends, as every reader may hold it.
  instance.store(new GlobalCache(c), std::memory_order_release);  // NOLINT
  CORVANE_DEBUG(kTarget, "Global workflow cache initialized successfully");
}

std::expected<GlobalCache*, CacheError> global_cache() {
  auto* cache = instance.load(std::memory_order_acquire);
  if (!cache) return std::unexpected(CacheError::CacheNotInitialized);
  return cache;
}

std::expected<std::vector<MessageBytes>, CacheError> cache_get_messages(
    const Uuid& org, std::string_view key, std::optional<std::uint64_t> limit) {
  auto cache = global_cache();
  if (!cache) return std::unexpected(cache.error());
  return (*cache)->get_messages(org, key, limit);
}

}  // namespace corvane::cache
