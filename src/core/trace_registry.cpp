#include "core/trace_registry.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <time.h>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace corvane::trace {
namespace {

constexpr std::string_view kTarget = "corvane_http_server::bullet_trace";
constexpr std::size_t kShards = 64;
// Windows last whole seconds, so the coarse monotonic clock (a few milliseconds of resolution,
// read without a system call) decides expiry; the check at every run start stays cheap.
using Nanos = std::int64_t;
Nanos monotonic_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Held in place in its map node (nodes never move), so a look-up reads one node.
struct Window {
  std::atomic<std::int64_t> remaining{0};
  Uuid organization;
  std::uint64_t count = 0;
  Nanos expires_at = 0;
  std::chrono::seconds period{0};
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

struct Shard {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Window, TextHash, std::equal_to<>> windows;
};

struct Registry {
  std::array<Shard, kShards> shards;
  Shard& shard_of(std::string_view key) noexcept { return shards[TextHash{}(key) % kShards]; }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> setting_number(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return env::parse_plain_u64(raw);
}

bool expired(const Window& w, Nanos now) { return now >= w.expires_at; }

}  // namespace

std::string capture_key(std::string_view config_uuid) {
  std::string key = "trace::";
  key += config_uuid;
  key += "::log";
  return key;
}

std::uint64_t trace_count_setting() {
  auto n = setting_number("CORVANE__TRACE_COUNT");
  return n && *n != 0 ? *n : 10;
}

std::chrono::seconds trace_period_setting() {
  auto n = setting_number("CORVANE__TRACE_PERIOD_SECS");
  // A period beyond any clock is clamped (to about 126 years).
  constexpr std::uint64_t kMax = 4'000'000'000ULL;
  return std::chrono::seconds(static_cast<std::int64_t>(n ? std::min(*n, kMax) : 120));
}

std::expected<std::string, std::string> register_trace_window(std::string_view org_uuid,
                                                              std::string_view config_uuid) {
  auto org = parse_uuid(org_uuid);
  if (!org) return std::unexpected("Invalid org_uuid: " + org.error());
  const std::uint64_t count = trace_count_setting();
  const std::chrono::seconds period = trace_period_setting();
  const Nanos now = monotonic_now();
  // Clamped by the period setting, so this stays far from overflowing.
  const Nanos expires_at = now + static_cast<Nanos>(period.count()) * 1'000'000'000;
  auto& shard = registry().shard_of(config_uuid);
  {
    std::unique_lock lock(shard.mutex);
    // Spent windows of this group go now, so the map holds no more than the live ones and those
    // that expired since the group's last registration.
    std::erase_if(shard.windows, [&](const auto& entry) {
      return entry.first != config_uuid &&
             (expired(entry.second, now) || entry.second.remaining.load(std::memory_order_relaxed) <= 0);
    });
    auto it = shard.windows.find(config_uuid);
    if (it == shard.windows.end()) it = shard.windows.try_emplace(std::string(config_uuid)).first;
    Window& w = it->second;
    w.remaining.store(static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX)),
                      std::memory_order_relaxed);
    w.organization = *org;
    w.count = count;
    w.expires_at = expires_at;
    w.period = period;
  }
  CORVANE_DEBUG(kTarget, "Bullet-trace window registered", {"config_uuid", config_uuid},
                {"count", count}, {"period_secs", static_cast<std::uint64_t>(period.count())});
  return std::string("accepted");
}

bool trace_window_open(std::string_view config_uuid, const Uuid& organization) noexcept {
  auto& shard = registry().shard_of(config_uuid);
  std::shared_lock lock(shard.mutex);
  auto it = shard.windows.find(config_uuid);
  return it != shard.windows.end() && it->second.organization == organization &&
         monotonic_now() < it->second.expires_at;
}

std::optional<TraceSlot> take_trace_slot(std::string_view config_uuid, const Uuid& organization) {
  auto& shard = registry().shard_of(config_uuid);
  std::optional<TraceSlot> answer;
  bool remove = false;
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.windows.find(config_uuid);
    // Another organization's window is not there for this run.
    if (it == shard.windows.end() || it->second.organization != organization) return std::nullopt;
    Window& w = it->second;
    if (expired(w, monotonic_now())) {
      remove = true;
    } else {
      const auto before = w.remaining.fetch_sub(1, std::memory_order_acq_rel);
      if (before >= 1) answer = TraceSlot{w.count, w.period};
      if (before <= 1) remove = true;
    }
  }
  if (remove) {
    std::unique_lock lock(shard.mutex);
    // Look again: a registration may have replaced the window meanwhile.
    auto it = shard.windows.find(config_uuid);
    if (it != shard.windows.end() &&
        (expired(it->second, monotonic_now()) ||
         it->second.remaining.load(std::memory_order_acquire) <= 0)) {
      shard.windows.erase(it);
    }
  }
  return answer;
}

std::size_t trace_window_entries() {
  std::size_t n = 0;
  for (auto& shard : registry().shards) {
    std::shared_lock lock(shard.mutex);
    n += shard.windows.size();
  }
  return n;
}

void clear_trace_windows() {
  for (auto& shard : registry().shards) {
    std::unique_lock lock(shard.mutex);
    shard.windows.clear();
  }
}

}  // namespace corvane::trace
