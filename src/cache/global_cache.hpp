#pragma once
// The process-wide message cache: per key a queue of short-lived messages (opaque bytes with their
// own time-to-live), per-organisation accounting and limits, process-wide counters, and the
// fixed-window request counters of the network policies. It has no task or timer: housekeeping
// runs inside the calls that read and write it. Message bytes are never logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cache/sharded.hpp"
#include "core/owner.hpp"
#include "core/owner_limit.hpp"
#include "core/uuid.hpp"

namespace corvane::cache {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;
// The cache's notion of now; tests hand in their own.
using NowFn = Clock::time_point (*)();

enum class CacheError {
  KeyTooLong,
  InvalidKeyFormat,
  RateLimitExceeded,
  InCooldown,
  MessageTooLarge,
  CacheFull,
  OrgCacheFull,
  TtlTooLarge,
  KeyNotFound,
  OrgKeyLimitExceeded,
  CacheNotInitialized,
  OperationTimeout,
};

// The fixed display text ("Key not found"...) and the variant's name ("KeyNotFound").
std::string_view cache_error_text(CacheError error);
std::string_view cache_error_name(CacheError error);

struct CacheConfig {
  Clock::duration default_ttl = Seconds(180);
  Clock::duration max_ttl = Seconds(3600);
  Clock::duration fetch_timeout = Seconds(30);
  std::uint64_t max_total_size_bytes = 104857600;
  std::uint64_t max_org_size_bytes = 10485760;
  std::uint64_t max_message_size_bytes = 1048576;
  std::uint64_t max_messages_per_key = 50;
  float aggressive_cleanup_threshold = 0.8F;

  // From CORVANE__CACHE_DEFAULT_TTL_SECS, _MAX_TTL_SECS, _FETCH_TIMEOUT_SECS, _MAX_SIZE_BYTES,
  // _MAX_MESSAGE_SIZE_BYTES and _MAX_MESSAGES_PER_KEY; a value that is not a plain unsigned
  // decimal gives the default.
  static CacheConfig from_environment();
  // Keys the store holds at most: total size over message size, never below 10000 (also when the
  // message size is 0).
  std::uint64_t estimated_keys() const;
  // Accounted bytes above which the cache is under memory pressure.
  std::uint64_t pressure_line() const;
};

struct OrgCacheConfig {
  std::uint64_t max_messages_per_window = 1000;
  std::uint64_t max_keys = 100;
  std::uint64_t max_size_bytes = 10485760;
  Clock::duration rate_window = Seconds(30);
  Clock::duration cooldown = Seconds(60);
  Clock::duration default_ttl = Seconds(180);
  Clock::duration max_ttl = Seconds(600);
};

// Accounting of one organisation; all counters saturate at zero when lowered.
struct OrgStats {
  std::atomic<std::uint64_t> total_keys{0};
  std::atomic<std::uint64_t> total_size_bytes{0};
  std::atomic<std::uint64_t> total_entries{0};
  std::atomic<std::uint64_t> last_activity_timestamp{0};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> bypasses{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> expired_entries{0};
  std::atomic<std::uint64_t> evictions{0};
};

struct RateLimitState {
  std::optional<Clock::time_point> cooldown_until;
  std::uint64_t message_count = 0;
  Clock::time_point window_start;
  Clock::duration idle_reset_after{};
};

// One fixed-window counter of a network policy, with the owner whose share it takes.
struct WindowCounter {
  std::uint64_t count = 0;
  Clock::time_point window_start;
  Clock::duration window{};
  Owner owner;
};

// The request counters every owner may hold at once, and all owners together (a self-hosted
// node, the only owner of its process, may hold them all). A counter whose window has ended
// decides nothing any more, so such counters make room before an owner at its share is refused.
inline constexpr std::uint64_t kRequestCounterShare = 65'536;
inline constexpr std::uint64_t kRequestCountersTotal = 1'048'576;

struct CounterDecision {
  bool allowed = true;
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::optional<Clock::duration> retry_after;
};

using MessageBytes = std::shared_ptr<const std::string>;

struct CachedMessage {
  std::uint64_t size = 0;
  MessageBytes data;
  Clock::time_point created_at;
  Clock::duration ttl{};
};

struct MessageQueue {
  std::mutex mutex;
  std::deque<CachedMessage> messages;
  std::uint64_t total_size = 0;
  // Set when the queue has left the store: a writer holding it looks the key up again.
  bool detached = false;
  // The owner is registered (key_owners, total_keys) by the first writer that locks the queue.
  bool registered = false;
  Uuid owner;
  std::shared_ptr<OrgStats> owner_stats;
};

// Figures of one organisation as the statistics endpoint reports them.
struct OrgCacheFigures {
  Uuid org_uuid;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t total_keys = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t last_activity_timestamp = 0;
  bool is_system_org = false;
  double hit_rate = 0;
  std::uint64_t total_requests = 0;
  double cache_efficiency_score = 0;
};

struct GlobalCacheFigures {
  std::uint64_t total_size_bytes = 0;
  std::uint64_t max_size_bytes = 0;
  std::uint64_t utilization_percent = 0;
  std::uint64_t indexed_keys = 0;
  std::uint64_t total_orgs = 0;
  bool cache_pressure = false;
  double global_hit_rate = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t total_hits = 0;
  std::uint64_t total_misses = 0;
  std::uint64_t total_bypasses = 0;
  std::uint64_t total_timeouts = 0;
  double requests_per_second = 0;
};

struct CacheStatsReport {
  GlobalCacheFigures global_stats;
  std::vector<OrgCacheFigures> org_stats;
  std::vector<OrgCacheFigures> top_orgs_by_size;
  std::optional<OrgCacheFigures> system_org_stats;
};

class GlobalCache {
 public:
  explicit GlobalCache(CacheConfig config, NowFn now = &Clock::now);
  GlobalCache(const GlobalCache&) = delete;
  GlobalCache& operator=(const GlobalCache&) = delete;

  // Appends a message under the key, keeping at most `max_messages` (0 counts as 1). A key whose
  // queue another organisation created refuses the write with KeyNotFound, as its reads do.
  std::expected<void, CacheError> add_message(const Uuid& org, std::string_view key,
                                              std::string data, Clock::duration ttl,
                                              std::uint64_t max_messages);
  // Up to `limit` live messages of the key, oldest first; KeyNotFound when there are none.
  std::expected<std::vector<MessageBytes>, CacheError> get_messages(
      const Uuid& org, std::string_view key, std::optional<std::uint64_t> limit);

  // Counts one request under the owner's own key: owners never share a counter, whatever their
  // keys. A new counter past the owner's share (or the total) is refused as over its limit, for
  // a whole window, once the counters whose windows have ended made no room.
  CounterDecision check_request_counter(const Owner& owner, std::string_view key,
                                        std::uint64_t limit, Clock::duration window);
  std::expected<void, CacheError> check_org_rate_limit(const Uuid& org,
                                                       const OrgCacheConfig& config);

  bool under_pressure() const;
  CacheStatsReport collect_stats() const;

  // The organisation that created the key's queue, while it has one.
  std::optional<Uuid> key_owner(std::string_view key) const;
  std::shared_ptr<OrgStats> org_stats(const Uuid& org) const;
  void set_org_config(const Uuid& org, OrgCacheConfig config);
  void set_key_enabled(std::string_view key, bool enabled);

  const CacheConfig& config() const { return config_; }
  std::uint64_t total_size_bytes() const { return total_size_bytes_.load(); }
  std::uint64_t total_hits() const { return total_hits_.load(); }
  std::uint64_t total_misses() const { return total_misses_.load(); }
  std::uint64_t total_bypasses() const { return total_bypasses_.load(); }
  std::uint64_t total_timeouts() const { return total_timeouts_.load(); }
  std::uint64_t operation_count() const { return operation_count_.load(); }
  std::size_t indexed_keys() const { return messages_->size(); }
  std::size_t request_counter_count() const { return request_counters_.size(); }
  std::uint64_t request_counters_held(const Owner& owner) const {
    return counter_shares_.held(owner);
  }
  std::size_t rate_limit_state_count() const { return org_rate_limits_.size(); }
  std::size_t org_config_count() const { return org_configs_.size(); }
  std::size_t key_switch_count() const { return key_enabled_.size(); }
  // What the stored queues hold, walked key by key: the accounted bytes and messages in all and
  // per owning organisation (checks and benchmarks compare these with the counters).
  struct HeldTotals {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    std::vector<std::tuple<Uuid, std::uint64_t, std::uint64_t>> by_owner;
  };
  HeldTotals held_totals() const;
  // Unix seconds as the accounting takes them: the wall clock at creation plus monotonic time.
  std::uint64_t unix_now() const;

 private:
  struct KeyOwner {
    Uuid org;
    const MessageQueue* queue = nullptr;
  };
  using QueuePtr = std::shared_ptr<MessageQueue>;

  void housekeeping();
  void sweep_expired();
  void purge_request_counters(Clock::time_point now);
  // Drops the counters whose window has ended, at most once a second.
  void reclaim_ended_counters(Clock::time_point now);
  void on_removed(const std::string& key, const QueuePtr& queue, RemovalCause cause);
  // Drops expired messages; returns the removed bytes and count. Caller holds the queue's mutex.
  std::pair<std::uint64_t, std::uint64_t> prune(MessageQueue& queue, Clock::time_point now);

  CacheConfig config_;
  NowFn now_;
  Clock::time_point started_at_;
  std::uint64_t unix_at_start_;
  std::uint64_t pressure_line_;

  ShardedMap<Uuid, std::shared_ptr<OrgStats>> org_stats_;
  ShardedMap<std::string, KeyOwner> key_owners_;
  ShardedMap<Uuid, RateLimitState> org_rate_limits_;
  ShardedMap<std::string, WindowCounter> request_counters_;
  core::OwnerLimit counter_shares_{kRequestCountersTotal, kRequestCounterShare};
  std::atomic<Clock::rep> last_reclaim_{0};
  ShardedMap<std::string, bool> key_enabled_;
  ShardedMap<Uuid, OrgCacheConfig> org_configs_;
  std::unique_ptr<BoundedLru<QueuePtr>> messages_;

  StripedCounter total_hits_;
  StripedCounter total_misses_;
  StripedCounter total_bypasses_;
  StripedCounter total_timeouts_;
  std::atomic<std::uint64_t> operation_count_{0};
  std::atomic<std::uint64_t> total_size_bytes_{0};
  std::atomic<std::uint64_t> counter_checks_{0};
  // The shard the next expiry pass starts from (passes run one at a time per call site; a
  // stale read only shifts where a pass begins).
  std::atomic<std::size_t> sweep_cursor_{0};
};

std::expected<void, CacheError> validate_cache_key(std::string_view key);

// Lowers a counter by `amount`, stopping at zero.
void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

// Creates the process's cache once (from the environment without a configuration); later calls
// keep the first instance.
void init_global_cache(std::optional<CacheConfig> config = std::nullopt);
// The process's cache, or CacheNotInitialized before init_global_cache.
std::expected<GlobalCache*, CacheError> global_cache();

std::expected<std::vector<MessageBytes>, CacheError> cache_get_messages(
    const Uuid& org, std::string_view key, std::optional<std::uint64_t> limit);

}  // namespace corvane::cache
