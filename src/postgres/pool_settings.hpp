#pragma once
// Size and time limits of a database pool, read from a database entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::config {
struct Database;
}
namespace corvane::core {
struct PooledInfo;
}

namespace corvane::postgres {

struct PoolSettings {
  std::uint64_t max_size = 1;
  std::uint64_t max_idle = 0;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> max_lifetime;
};

PoolSettings pool_settings_from_database(const config::Database& db, std::uint64_t default_size);

// Whether a pooled connection created at `created` may be handed out again; the text is the
// refusal the pool consumes.
std::optional<std::string> check_max_lifetime(std::chrono::nanoseconds max_lifetime,
                                              std::chrono::steady_clock::time_point created,
                                              std::chrono::steady_clock::time_point now);

// The pre-recycle hook of a pool whose connections may live `max_lifetime` from their opening:
// an older idle connection is refused ("conn_max_lifetime exceeded") and closed by the pool.
std::function<std::optional<std::string>(const core::PooledInfo&)> max_lifetime_hook(
    std::chrono::nanoseconds max_lifetime);

}  // namespace corvane::postgres
