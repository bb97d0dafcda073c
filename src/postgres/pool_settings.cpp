/*
 * Turns a database entry's pool options into concrete limits and enforces the lifetime limit. Raw
 * option values become sizes and optional durations; a lifetime from there can be given to the
 * hook builder, whose callback applies the age check to each pooled connection it is asked about.
 */
#include "postgres/pool_settings.hpp"

#include "config/types/database.hpp"
#include "core/connection_pool.hpp"
#include "core/duration_text.hpp"

namespace corvane::postgres {
namespace {

// An absent value, a negative number, text that doesn't parse and any other JSON kind all give no
// duration. Bare integers count as seconds.
std::optional<std::chrono::nanoseconds> duration_of(const std::optional<boost::json::value>& v) {
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return std::chrono::seconds(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= 9'000'000'000ULL) {
    return std::chrono::seconds(static_cast<std::int64_t>(v->get_uint64()));
  }
  if (v->is_string()) {
    auto d = parse_duration(v->get_string(), setting_durations);
    if (d) return d->to_chrono();
  }
  return std::nullopt;
}

}  // namespace

PoolSettings pool_settings_from_database(const config::Database& db, std::uint64_t default_size) {
  PoolSettings s;
  s.max_size = db.max_open_conns.value_or(default_size);
  // This must precede the idle clamp: with 0 open and 5 idle connections configured, both limits
  // become 1.
  if (s.max_size == 0) s.max_size = 1;
  s.max_idle = db.max_idle_conns ? std::min(*db.max_idle_conns, s.max_size) : 0;
  s.timeout = duration_of(db.timeout);
  s.max_lifetime = duration_of(db.conn_max_lifetime);
  return s;
}

std::optional<std::string> check_max_lifetime(std::chrono::nanoseconds max_lifetime,
                                              std::chrono::steady_clock::time_point created,
                                              std::chrono::steady_clock::time_point now) {
  const auto age = now > created ? now - created : std::chrono::steady_clock::duration::zero();
  // An age equal to the limit is already refused.
  if (age < max_lifetime) return std::nullopt;
  return "conn_max_lifetime exceeded";
}

std::function<std::optional<std::string>(const core::PooledInfo&)> max_lifetime_hook(
    std::chrono::nanoseconds max_lifetime) {
  // The limit is captured by value, so the hook may outlive this call.
  return [max_lifetime](const core::PooledInfo& info) {
    return check_max_lifetime(max_lifetime, info.created, std::chrono::steady_clock::now());
  };
}

}  // namespace corvane::postgres
