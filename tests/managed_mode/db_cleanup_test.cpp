// The clean-up of the per-organization connection cache: connections idle for more than 180
// seconds leave it, then the organizations left empty; a run holding a connection keeps it.

#include <gtest/gtest.h>

#include "databases/organization_connections.hpp"
#include "managed_mode/db_cleanup.hpp"
#include "support/log_lines.hpp"

namespace corvane::managed_mode {
namespace {

using databases::DatabaseConnection;
using databases::DatabaseKey;
using databases::OrganizationConnections;

// Runs the clean-up on a small cache at a fixed time and checks the totals it returns, what stays
// in the cache and the log lines it writes. put() publishes connections whose last use is given
// relative to kNow, in seconds, so ages are exact and no test waits. The log is shared by the
// whole process, so each test clears it after filling the cache and just before the pass.
constexpr std::uint64_t kNow = 1'700'000'000;

// Returns the published pointer, so a caller can keep it and play the part of a run still using
// the connection.
std::shared_ptr<DatabaseConnection> put(OrganizationConnections& cache, const std::string& org,
                                        const std::string& name, std::uint64_t last_used) {
  auto connection = std::make_shared<DatabaseConnection>();
  connection->driver = "postgres";
  connection->last_used = std::make_shared<std::atomic<std::uint64_t>>(last_used);
  DatabaseKey key;
  key.name = name;
  return cache.publish(org, key, connection);
}

// Gives 0 both for an organization without connections and for one that is not in the cache;
// organization_count() tells the two apart.
std::size_t connections_of(OrganizationConnections& cache, const std::string& org) {
  for (const auto& [id, connections] : cache.snapshot()) {
    if (id == org) return connections.size();
  }
  return 0;
}

TEST(DbConnectionCleanup, EmptyCacheLogsThreeLines) {
  OrganizationConnections cache;
  auto& lines = corvane::testing::LogLines::get();
  lines.clear();
  const auto totals = clean_db_connections(cache, kNow);
  EXPECT_EQ(totals.connections_removed, 0u);
  const auto listed = lines.events("Processing organizations for cleanup");
  ASSERT_EQ(listed.size(), 1u);
  // The list of organizations is logged as text, so an empty one is the string "[]" and not an
  // empty array.
  EXPECT_EQ(listed[0].at("fields").as_object().at("org_ids"), "[]");
  EXPECT_EQ(lines.events("Starting database connection cleanup").size(), 1u);
  EXPECT_EQ(lines.events("Database connection cleanup completed").size(), 1u);
  EXPECT_EQ(lines.lines().size(), 3u);
}

// Of the ages 181, 4000, 180, 200 and -50, those above 180 go: both of org-a and one of org-b.
// That empties org-a, which leaves the cache, and two organizations remain.
TEST(DbConnectionCleanup, ExpiredConnectionsAndEmptyOrganizationsGo) {
  OrganizationConnections cache;
  put(cache, "org-a", "old", kNow - 181);
  auto held = put(cache, "org-a", "older", kNow - 4000);
  put(cache, "org-b", "edge", kNow - 180);
  put(cache, "org-b", "stale", kNow - 200);
  // Subtracting this from an unsigned now would wrap to an enormous age and remove the connection.
  put(cache, "org-c", "future", kNow + 50);
  auto& lines = corvane::testing::LogLines::get();
  lines.clear();

  const auto totals = clean_db_connections(cache, kNow);
  EXPECT_EQ(totals.connections_removed, 3u);
  EXPECT_EQ(totals.organizations_removed, 1u);
  EXPECT_EQ(cache.organization_count(), 2u);
  EXPECT_EQ(connections_of(cache, "org-a"), 0u);
  EXPECT_EQ(connections_of(cache, "org-b"), 1u) << "180 seconds is not yet expired";
  EXPECT_EQ(connections_of(cache, "org-c"), 1u) << "a use in the future counts as age 0";
  // The cache has dropped its reference, but the shared pointer in held keeps the object alive.
  EXPECT_EQ(held->driver, "postgres") << "a run holding a removed connection keeps it";

  const auto removed = lines.events("Removed expired database connection");
  EXPECT_EQ(removed.size(), 3u);
  const auto empty = lines.events("Removed empty organization from db connection cache");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].at("fields").as_object().at("org_id"), "org-a");
  const auto kept = lines.events("Organization still has connections, keeping it");
  EXPECT_EQ(kept.size(), 2u);
  const auto done = lines.events("Database connection cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("fields").as_object().at("total_connections_removed"), 3);
  EXPECT_EQ(done[0].at("fields").as_object().at("total_organizations_after"), 2);
}

// The messages of a pass with the organization each names, in the order written.
std::vector<std::string> pass_lines() {
  std::vector<std::string> out;
  for (const auto& line : corvane::testing::LogLines::get().lines()) {
    const auto event = boost::json::parse(line).as_object();
    const auto& fields = event.at("fields").as_object();
    std::string entry(fields.at("message").as_string());
    if (const auto* org = fields.if_contains("org_id")) entry += " " + std::string(org->as_string());
    out.push_back(std::move(entry));
  }
  return out;
}

// Each organization is taken whole, in turn: its lines come together, and one found empty at its
// turn is removed and counted like one emptied by the pass.
TEST(DbConnectionCleanup, OrganizationsAreCleanedOneAfterAnother) {
  OrganizationConnections cache;
  put(cache, "org-a", "stale", kNow - 500);
  put(cache, "org-b", "idle", kNow - 10);
  // Empties org-b by hand. Returning false leaves the organization in place: the pass below still
  // finds it and counts it among the two it removes.
  ASSERT_TRUE(cache.with_organization("org-b", [](OrganizationConnections::ConnectionMap& map) {
    map.clear();  // left in the map without a connection
    return false;
  }));
  auto& lines = corvane::testing::LogLines::get();
  lines.clear();

  const auto totals = clean_db_connections(cache, kNow);
  // Only "stale" counts; "idle" was cleared before the pass and is not one of its removals.
  EXPECT_EQ(totals.connections_removed, 1u);
  EXPECT_EQ(totals.organizations_removed, 2u);
  EXPECT_EQ(cache.organization_count(), 0u);
  EXPECT_TRUE(lines.events("Organization disappeared during cleanup").empty());

  auto written = pass_lines();
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(written.front(), "Starting database connection cleanup");
  EXPECT_EQ(written.back(), "Database connection cleanup completed");
  // Each organization's lines, and where they stand: one unbroken block per organization.
  auto of = [&](const std::string& org) {
    std::vector<std::string> messages;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (!written[i].ends_with(" " + org)) continue;
      messages.push_back(written[i].substr(0, written[i].size() - org.size() - 1));
      at.push_back(i);
    }
    // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and this
    // lambda returns one. The check that follows keeps front() and back() off an empty vector.
    EXPECT_FALSE(at.empty()) << org;
    if (!at.empty()) {
      // Positions 3 to 8 span 8 - 3 + 1 = 6 places and so need six entries; a foreign line in
      // between would widen the span and fail.
      EXPECT_EQ(at.back() - at.front() + 1, at.size()) << org;
    }
    return messages;
  };
  const auto a = of("org-a");
  const auto b = of("org-b");
  const std::vector<std::string> expired_org = {
      "Processing organization connections", "Checking connection expiration",
      "Found expired connections to remove", "Removed expired database connection",
      "Organization cleanup completed", "Removed empty organization from db connection cache"};
  // Without connections the two messages about a single connection are missing, yet the line about
  // expired connections is still written, with none found.
  const std::vector<std::string> empty_org = {
      "Processing organization connections", "Found expired connections to remove",
      "Organization cleanup completed", "Removed empty organization from db connection cache"};
  EXPECT_EQ(a, expired_org);
  EXPECT_EQ(b, empty_org);
}

}  // namespace
}  // namespace corvane::managed_mode
