#include "managed_mode/db_cleanup.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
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

struct OrgPass {
  std::string org_id;
  std::size_t before = 0;
  std::vector<databases::DatabaseKey> expired;
  std::vector<std::string> expired_names;
};

struct Removed {
  std::string name;
  std::string driver;
};

}  // namespace

CleanupTotals clean_db_connections(databases::OrganizationConnections& cache,
                                   std::uint64_t now_seconds) {
  const auto started = Clock::now();
  CORVANE_INFO(kTarget, "Starting database connection cleanup",
               {"total_orgs_before", static_cast<std::uint64_t>(cache.organization_count())});
  auto snapshot = cache.snapshot();
  std::vector<std::string> org_ids;
  org_ids.reserve(snapshot.size());
  for (const auto& entry : snapshot) org_ids.push_back(entry.first);
  if (log::enabled(log::Level::Debug, kTarget)) {
    CORVANE_DEBUG(kTarget, "Processing organizations for cleanup",
                  {"org_count", static_cast<std::uint64_t>(org_ids.size())},
                  {"org_ids", debug_list(org_ids)});
  }

  // Which connections are expired, organization by organization.
  std::vector<OrgPass> passes;
  passes.reserve(snapshot.size());
  for (const auto& [org_id, connections] : snapshot) {
    OrgPass pass{org_id, connections.size(), {}, {}};
    CORVANE_DEBUG(kTarget, "Processing organization connections", {"org_id", org_id},
                  {"connections_before_cleanup", static_cast<std::uint64_t>(pass.before)});
    for (const auto& [key, connection] : connections) {
      const std::uint64_t last_used = connection && connection->last_used
                                          ? connection->last_used->load(std::memory_order_relaxed)
                                          : 0;
      const std::uint64_t age = now_seconds > last_used ? now_seconds - last_used : 0;
      const bool expired = age > kConnectionIdleSeconds;
      CORVANE_DEBUG(kTarget, "Checking connection expiration", {"org_id", org_id},
                    {"connection_name", key.name}, {"last_used_timestamp", last_used},
                    {"current_timestamp", now_seconds}, {"age_seconds", age},
                    {"is_expired", expired});
      if (expired) {
        pass.expired.push_back(key);
        pass.expired_names.push_back(key.name);
      }
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
      CORVANE_DEBUG(kTarget, "Found expired connections to remove", {"org_id", org_id},
                    {"expired_count", static_cast<std::uint64_t>(pass.expired.size())},
                    {"expired_keys", debug_list(pass.expired_names)});
    }
    passes.push_back(std::move(pass));
  }

  // The removals, each organization's keys as collected; organizations left empty go too.
  std::unordered_map<std::string, const OrgPass*> by_org;
  for (const auto& pass : passes) {
    if (!pass.expired.empty()) by_org.emplace(pass.org_id, &pass);
  }
  std::map<std::string, std::vector<Removed>> removed;
  std::map<std::string, std::set<std::size_t>> found;
  cache.prune([&](const std::string& org, const databases::DatabaseKey& key,
                  const databases::DatabaseConnection& connection) {
    const auto it = by_org.find(org);
    if (it == by_org.end()) return false;
    const auto& expired = it->second->expired;
    for (std::size_t i = 0; i < expired.size(); ++i) {
      if (expired[i] == key) {
        removed[org].push_back(Removed{key.name, connection.driver});
        found[org].insert(i);
        return true;
      }
    }
    return false;
  });

  std::map<std::string, std::size_t> remaining;
  for (const auto& [org, connections] : cache.snapshot()) remaining[org] = connections.size();

  CleanupTotals totals;
  for (const auto& pass : passes) {
    for (const auto& gone : removed[pass.org_id]) {
      CORVANE_INFO(kTarget, "Removed expired database connection", {"org_id", pass.org_id},
                   {"connection_name", gone.name}, {"connection_driver", gone.driver});
    }
    for (std::size_t i = 0; i < pass.expired.size(); ++i) {
      if (!found[pass.org_id].contains(i)) {
        CORVANE_WARN(kTarget, "Failed to remove expired connection - key not found",
                     {"org_id", pass.org_id}, {"connection_name", pass.expired_names[i]});
      }
    }
    totals.connections_removed += pass.expired.size();
    auto left = remaining.find(pass.org_id);
    const std::size_t after = left == remaining.end() ? 0 : left->second;
    if (left == remaining.end() && pass.expired.empty()) {
      // Gone without anything expiring here: someone else removed it meanwhile.
      CORVANE_WARN(kTarget, "Organization disappeared during cleanup", {"org_id", pass.org_id});
      continue;
    }
    CORVANE_DEBUG(kTarget, "Organization cleanup completed", {"org_id", pass.org_id},
                  {"connections_after_cleanup", static_cast<std::uint64_t>(after)},
                  {"connections_removed", static_cast<std::uint64_t>(pass.expired.size())});
    if (left == remaining.end()) {
      CORVANE_INFO(kTarget, "Removed empty organization from db connection cache",
                   {"org_id", pass.org_id});
      ++totals.organizations_removed;
    } else {
      CORVANE_DEBUG(kTarget, "Organization still has connections, keeping it",
                    {"org_id", pass.org_id},
                    {"remaining_connections", static_cast<std::uint64_t>(after)});
    }
  }

  const auto elapsed = Clock::now() - started;
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  CORVANE_INFO(kTarget, "Database connection cleanup completed",
               {"total_connections_removed", totals.connections_removed},
               {"organizations_removed", totals.organizations_removed},
               {"cleanup_duration_ms", elapsed_ms},
               {"total_organizations_after", static_cast<std::uint64_t>(cache.organization_count())});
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
    next += std::chrono::seconds(60);
  }
}

}  // namespace corvane::managed_mode
