/*
 * Removes idle connections from the cache one organization at a time, in two halves:
 * clean_organization works on the organization's map while its entry is held and fills an OrgPass,
 * and log_organization writes that OrgPass out afterwards. The removed connections travel in a
 * separate vector, so their release also happens outside the entry. clean_db_connections drives
 * this over a list of ids read up front and sums the totals; run_db_connection_cleanup repeats it
 * on a fixed schedule.
 */
#include "managed_mode/db_cleanup.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "databases/organization_connections.hpp"

namespace corvane::managed_mode {

namespace {

constexpr const char* kTarget = "corvane_run_modes::managed";

using Clock = std::chrono::steady_clock;

// ["a", "b"]: each text quoted with JSON escapes, ", " between them.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

// What one organization's step found and did, gathered while its entry is held and logged after.
struct OrgPass {
  struct Check {
    std::string name;
    std::uint64_t last_used = 0;
    std::uint64_t age = 0;
    bool expired = false;
  };
  struct Removal {
    std::string name;
    std::optional<std::string> driver;  // none: the key was gone
  };
  std::size_t before = 0;
  std::vector<Check> checks;  // only when the debug lines are written
  std::vector<std::string> expired_names;
  std::vector<Removal> removals;
  std::size_t after = 0;
  bool organization_removed = false;
};

// Collects the expired keys first and erases them in a second loop, because erasing inside the
// range-for would invalidate the iterator it stands on. It writes no log lines and destroys no
// connection, as it runs while the entry is held.
OrgPass clean_organization(databases::OrganizationConnections::ConnectionMap& connections,
                           std::uint64_t now_seconds, bool debug,
                           std::vector<databases::SharedConnection>& dropped) {
  OrgPass pass;
  pass.before = connections.size();
  std::vector<databases::DatabaseKey> expired;
  for (const auto& [key, connection] : connections) {
    // A null connection, or one without a last_used, counts as last used at 0, so with a real
    // clock its age is far over the limit and it is removed.
    const std::uint64_t last_used = connection && connection->last_used
                                        ? connection->last_used->load(std::memory_order_relaxed)
                                        : 0;
    // The guard keeps the unsigned subtraction from wrapping: last used at 1005 with now at 1000
    // gives age 0, not a huge number. The limit itself is still allowed, so age 180 stays and 181
    // goes.
    const std::uint64_t age = now_seconds > last_used ? now_seconds - last_used : 0;
    const bool is_expired = age > kConnectionIdleSeconds;
    if (debug) pass.checks.push_back({key.name, last_used, age, is_expired});
    if (is_expired) {
      expired.push_back(key);
      pass.expired_names.push_back(key.name);
    }
  }
  for (const auto& key : expired) {
    auto it = connections.find(key);
    if (it == connections.end()) {
      pass.removals.push_back({key.name, std::nullopt});
      continue;
    }
    // The driver is read before the pointer is moved away. A null connection gives an empty text,
    // which differs from the nullopt above that marks a missing key.
    pass.removals.push_back({key.name, it->second ? it->second->driver : std::string()});
    dropped.push_back(std::move(it->second));  // let go of once the entry is released
    connections.erase(it);
  }
  pass.after = connections.size();
  // Also true for a map that was empty on arrival. The callback returns this flag to
  // with_organization, and the totals count it.
  pass.organization_removed = connections.empty();
  return pass;
}

void log_organization(const std::string& org_id, const OrgPass& pass, std::uint64_t now_seconds) {
  CORVANE_DEBUG(kTarget, "Processing organization connections", {"org_id", org_id},
                {"connections_before_cleanup", static_cast<std::uint64_t>(pass.before)});
  for (const auto& check : pass.checks) {
    CORVANE_DEBUG(kTarget, "Checking connection expiration", {"org_id", org_id},
                  {"connection_name", check.name}, {"last_used_timestamp", check.last_used},
                  {"current_timestamp", now_seconds}, {"age_seconds", check.age},
                  {"is_expired", check.expired});
  }
  // Asked here so the list text is not built when debug lines are off.
  if (log::enabled(log::Level::Debug, kTarget)) {
    CORVANE_DEBUG(kTarget, "Found expired connections to remove", {"org_id", org_id},
                  {"expired_count", static_cast<std::uint64_t>(pass.expired_names.size())},
                  {"expired_keys", debug_list(pass.expired_names)});
  }
  for (const auto& removal : pass.removals) {
    if (removal.driver) {
      CORVANE_INFO(kTarget, "Removed expired database connection", {"org_id", org_id},
                   {"connection_name", removal.name}, {"connection_driver", *removal.driver});
    } else {
      CORVANE_WARN(kTarget, "Failed to remove expired connection - key not found",
                   {"org_id", org_id}, {"connection_name", removal.name});
    }
  }
  CORVANE_DEBUG(kTarget, "Organization cleanup completed", {"org_id", org_id},
                {"connections_after_cleanup", static_cast<std::uint64_t>(pass.after)},
                {"connections_removed", static_cast<std::uint64_t>(pass.expired_names.size())});
  if (pass.organization_removed) {
    CORVANE_INFO(kTarget, "Removed empty organization from db connection cache",
                 {"org_id", org_id});
  } else {
    CORVANE_DEBUG(kTarget, "Organization still has connections, keeping it", {"org_id", org_id},
                  {"remaining_connections", static_cast<std::uint64_t>(pass.after)});
  }
}

}  // namespace

CleanupTotals clean_db_connections(databases::OrganizationConnections& cache,
                                   std::uint64_t now_seconds) {
  const auto started = Clock::now();
  CORVANE_INFO(kTarget, "Starting database connection cleanup",
               {"total_orgs_before", static_cast<std::uint64_t>(cache.organization_count())});
  // A snapshot: organizations added later wait for the next pass, and one removed meanwhile shows
  // up below as not present.
  const std::vector<std::string> org_ids = cache.organization_ids();
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  if (debug) {
    CORVANE_DEBUG(kTarget, "Processing organizations for cleanup",
                  {"org_count", static_cast<std::uint64_t>(org_ids.size())},
                  {"org_ids", debug_list(org_ids)});
  }

  // One organization at a time: its entry is held only for its own step, and what the step did
  // is logged once the entry is released.
  CleanupTotals totals;
  for (const auto& org_id : org_ids) {
    OrgPass pass;
    std::vector<databases::SharedConnection> dropped;
    const bool present = cache.with_organization(
        org_id, [&](databases::OrganizationConnections::ConnectionMap& connections) {
          pass = clean_organization(connections, now_seconds, debug, dropped);
          return pass.organization_removed;
        });
    // If the cache held the last reference, the connection is destroyed here, after
    // with_organization has returned and before the logging.
    dropped.clear();
    if (!present) {
      CORVANE_WARN(kTarget, "Organization disappeared during cleanup", {"org_id", org_id});
      continue;
    }
    log_organization(org_id, pass, now_seconds);
    totals.connections_removed += pass.expired_names.size();
    if (pass.organization_removed) ++totals.organizations_removed;
  }

  const auto elapsed = Clock::now() - started;
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  CORVANE_INFO(kTarget, "Database connection cleanup completed",
               {"total_connections_removed", totals.connections_removed},
               {"organizations_removed", totals.organizations_removed},
               {"cleanup_duration_ms", elapsed_ms},
               {"total_organizations_after", static_cast<std::uint64_t>(cache.organization_count())});
  // Compares the full duration, not the truncated milliseconds: 10.0004 s warns although the line
  // shows 10000.
  if (elapsed > std::chrono::seconds(10)) {
    CORVANE_WARN(kTarget, "Database connection cleanup took unusually long - possible contention",
                 {"duration_ms", elapsed_ms});
  }
  return totals;
}

boost::asio::awaitable<void> run_db_connection_cleanup() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    clean_db_connections(databases::organization_connections(), databases::epoch_seconds_now());
    // Counted from the planned time, not from the end of the pass: if the pass due at 0 s takes 75
    // s, the one due at 60 s starts at once and the third is due at 120 s.
    next += std::chrono::seconds(60);
  }
}

}  // namespace corvane::managed_mode
