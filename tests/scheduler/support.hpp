#pragma once
// Shared pieces of the scheduler tests: the runtime, the process logger's lines, a private
// PostgreSQL database per test process (the set-once slots of the process point at it), and the
// control-plane tables.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "deferred/pg_database.hpp"
#include "deferred/run_store.hpp"
#include "deferred/support.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "support/pg_service.hpp"

namespace corvane::scheduler::testing {

using deferred::testing::LogLines;
using deferred::testing::runtime;

template <typename T>
T run(boost::asio::awaitable<T> op) {
  return core::block_on(runtime(), std::move(op));
}

// The database of this test process, made on first use; empty when there is no server.
inline const std::string& process_database() {
  static const std::string url = [] {
    auto server = postgres::testing::pg_url();
    if (!server) return std::string();
    return deferred::testing::private_database_url(runtime(), *server, "scheduler");
  }();
  return url;
}

inline postgres::PgPool process_pool() {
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

inline std::string read_source_file(const std::string& relative) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(root ? root : ".") / relative;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The "fields" of the JSON log lines whose message is exactly `message`, each with its line's
// "timestamp" added.
inline std::vector<boost::json::object> fields_of(const std::vector<std::string>& lines,
                                                  std::string_view message) {
  std::vector<boost::json::object> out;
  for (const auto& line : lines) {
    if (line.find(message) == std::string::npos) continue;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) continue;
    const auto* fields = parsed.as_object().if_contains("fields");
    if (!fields || !fields->is_object()) continue;
    if (fields->as_object().at("message") != boost::json::value(message)) continue;
    auto object = fields->as_object();
    object["timestamp"] = parsed.as_object().at("timestamp");
    out.push_back(std::move(object));
  }
  return out;
}

// The same over the lines this process logged.
inline std::vector<boost::json::object> lines_with(std::string_view message) {
  return fields_of(LogLines::get().matching(message), message);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Polls until the condition holds or the time is up (by default thirty seconds, a bound that only
// ends the wait: a loaded machine may take seconds).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The control-plane tables, emptied, with the control-plane pool and the run store of the
// process pointing at this process's database.
inline void use_control_plane() {
  sql_script(read_source_file("tests/support/control_plane_schema.sql"));
  sql_script(
      "TRUNCATE cx_configurations, cx_configuration_revisions, cx_scheduler_jobs, "
      "cx_scheduler_job_runs");
  postgres::install_control_plane_pool(process_pool());
  deferred::install_run_store(process_pool());
  ASSERT_TRUE(run(deferred::ensure_deferred_runs_table()));
  sql_script("TRUNCATE cx_deferred_runs");
}

}  // namespace corvane::scheduler::testing

// Skips (by hand) or fails (in the suite) without the test PostgreSQL; makes the process database.
#define REQUIRE_SCHEDULER_DB()                                \
  do {                                                        \
    REQUIRE_PG_URL(scheduler_server_url);                     \
    (void)scheduler_server_url;                               \
    ASSERT_FALSE(::corvane::scheduler::testing::process_database().empty()); \
  } while (false)
