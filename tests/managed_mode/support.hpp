#pragma once
// Shared pieces of the managed-mode tests: a private database on the test PostgreSQL with the
// control-plane tables this folder reads and writes, its pool in the process's control-plane slot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "deferred/pg_database.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "support/pg_service.hpp"
#include "support/test_runtime.hpp"

namespace corvane::managed_mode::testing {

// Polls until the condition holds or the time is up (by default thirty seconds, a bound that only
// ends the wait: a loaded machine may take seconds).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  return corvane::testing::run_on_test_runtime(std::move(op));
}

inline const std::string& process_database() {
  static const std::string url = [] {
    auto server = postgres::testing::pg_url();
    if (!server) return std::string();
    return deferred::testing::private_database_url(corvane::testing::test_runtime(), *server,
                                                   "managed_mode");
  }();
  return url;
}

inline const postgres::PgPool& process_pool() {
  static const postgres::PgPool pool = [] {
    auto made = run(postgres::pg_pool_from_url(process_database()));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return pool;
}

inline boost::json::array sql(const std::string& statement,
                              std::vector<boost::json::value> params = {}) {
  auto rows = run(postgres::pg_query_json(process_pool(), statement, std::move(params)));
  EXPECT_TRUE(rows) << statement << ": " << (rows ? "" : rows.error());
  return rows ? std::move(*rows) : boost::json::array();
}

inline void sql_script(const std::string& statements) {
  auto done = run(postgres::pg_simple_query(process_pool(), statements));
  ASSERT_TRUE(done) << done.error();
}

inline std::string source_file(const std::string& relative) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scheduler tables with what the job schedule update relies on (the key the upsert names,
// ids filled on insert, the two times), an organization table with tenants, all emptied; the
// control-plane slot points at this database.
inline void use_control_plane() {
  sql_script(source_file("tests/support/control_plane_schema.sql"));
  sql_script(
      "ALTER TABLE cx_scheduler_jobs ALTER COLUMN uuid SET DEFAULT gen_random_uuid();"
      "ALTER TABLE cx_scheduler_jobs ADD COLUMN IF NOT EXISTS created_at timestamptz;"
      "ALTER TABLE cx_scheduler_jobs ADD COLUMN IF NOT EXISTS updated_at timestamptz;"
      "CREATE UNIQUE INDEX IF NOT EXISTS cx_scheduler_jobs_key ON cx_scheduler_jobs "
      "(config_uuid, environment, interface_name);"
      "CREATE TABLE IF NOT EXISTS cx_organization (uuid uuid PRIMARY KEY, custom_path text, "
      "vl_tenant_id bigint);"
      "TRUNCATE cx_configurations, cx_configuration_revisions, cx_scheduler_jobs, "
      "cx_scheduler_job_runs, cx_organization");
  postgres::install_control_plane_pool(process_pool());
}

}  // namespace corvane::managed_mode::testing

#define REQUIRE_MANAGED_DB()                                                    \
  do {                                                                          \
    REQUIRE_PG_URL(managed_server_url);                                         \
    (void)managed_server_url;                                                   \
    ASSERT_FALSE(::corvane::managed_mode::testing::process_database().empty()); \
  } while (false)
