#pragma once
// The record of one scheduled run of a self-hosted node: a row of `cx_scheduler_run_history`
// when the scheduler database is there, and a JSON result file per run under
// CORVANE__SCHEDULER_RESULT_DIR when that is set. Failures are logged; nothing is retried.
//
// A result file lands in <dir>/<configuration name>/<interface name>/; a name holding a path
// separator or that is ".." is refused, so no file is ever written outside the directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/uuid.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::scheduler {

struct ScheduledRunOutcome {
  std::string config_name;
  std::string interface_name;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point finished_at;
  std::chrono::nanoseconds duration{0};
  std::string status;  // "completed" or "failed"
  std::optional<std::uint16_t> http_status_code;
  std::optional<std::string> error;
  std::int64_t result_size_bytes = 0;
  boost::json::value output;  // null for a failed run
};

// Whole milliseconds since the epoch, 0 before it.
std::int64_t epoch_millis(std::chrono::system_clock::time_point t);

// The time in UTC, truncated to milliseconds, with the fraction only when it is not zero and the
// offset "+00:00": 2025-03-01T06:00:00.042+00:00.
std::string history_time_text(std::chrono::system_clock::time_point t);

// The result file's object, members in their fixed order.
boost::json::object result_document(const ScheduledRunOutcome& outcome);

// <root>/<config>/<interface>, or why a name cannot be a directory name.
std::expected<std::filesystem::path, std::string> result_directory(
    const std::filesystem::path& root, std::string_view config_name,
    std::string_view interface_name);

// "<start millis>_<version 7 UUID>.json".
std::string result_file_name(std::chrono::system_clock::time_point started_at, const Uuid& id);

// CORVANE__SCHEDULER_RESULT_DIR when set and valid UTF-8.
std::optional<std::filesystem::path> result_dir_from_env();

// Writes the row (when `pool` is given) and the result file (when `result_dir` is given).
boost::asio::awaitable<void> write_run_history(ScheduledRunOutcome outcome,
                                               const postgres::PgPool* pool,
                                               std::optional<std::filesystem::path> result_dir);
// The same with the scheduler database and the variable of the process.
boost::asio::awaitable<void> write_run_history(ScheduledRunOutcome outcome);

inline constexpr std::string_view kInsertRunHistory = R"(
            INSERT INTO cx_scheduler_run_history (
                config_name, interface_name, environment,
                started_at, finished_at, duration_ms,
                status, http_status_code, error, result_size_bytes
            ) VALUES ($1, $2, $3, $4::timestamptz, $5::timestamptz, $6, $7, $8::smallint, $9, $10::bigint)
        )";

}  // namespace corvane::scheduler
