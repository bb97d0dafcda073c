/*
 * Turns the outcome of one scheduled run into up to two records, a database row and a
 * pretty-printed JSON file. The short write_run_history picks both destinations from the process;
 * the long one awaits the insert first and then passes the file work to core::run_blocking. The
 * two records are independent: a failed insert is logged and the file is still written. Both take
 * their times from history_time_text, so row and file agree to the millisecond.
 */
#include "scheduler/run_history.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode_text.hpp"
#include "scheduler/events.hpp"
#include "scheduler/self_hosted.hpp"

namespace corvane::scheduler {
namespace {

using events::kSelfHostedTarget;

// Truncates toward zero: 1,999,999 ns gives 1 ms.
std::int64_t duration_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A name that can stand as one directory level: no separator, not "..".
std::expected<void, std::string> check_directory_name(std::string_view what, std::string_view name) {
  // A name with '/' would add directory levels, and one starting with '/' would make the path
  // operator drop the root altogether; ".." would climb one level up.
  if (name.find('/') != std::string_view::npos || name == "..") {
    return std::unexpected(std::string("the ") + std::string(what) + " name '" + std::string(name) +
                           "' cannot name a result directory: it holds a path separator or is "
                           "'..'; rename it to store its results");
  }
  return {};
}

// What went wrong, in the shape of the log event: `message` is the event's text, `error` the
// cause. `path` stays empty when no file or directory is to blame, and write_run_history then
// leaves that field out.
struct FileFailure {
  std::string message;
  std::string error;
  std::string path;
};

// The blocking part: directory, document, file.
std::optional<FileFailure> write_result_file(const std::filesystem::path& root,
                                             const ScheduledRunOutcome& outcome) {
  // Built only for the error report: when a name is refused, result_directory returns a reason and
  // no path.
  const std::filesystem::path joined = root / outcome.config_name / outcome.interface_name;
  auto directory = result_directory(root, outcome.config_name, outcome.interface_name);
  if (!directory) {
    return FileFailure{"failed to create scheduler result dir", directory.error(), joined.string()};
  }
  // The error_code overload reports a failure instead of throwing. A directory that already exists
  // is no error, which is the normal case from an interface's second run on.
  std::error_code ec;
  std::filesystem::create_directories(*directory, ec);
  if (ec) return FileFailure{"failed to create scheduler result dir", ec.message(), directory->string()};
  // The fresh UUID keeps two runs that started in the same millisecond apart; with the time alone,
  // the truncating open below would replace the first file with the second.
  const auto file = *directory / result_file_name(outcome.started_at, new_uuid_v7());
  std::string text;
  // The text is complete before the file is opened, so a document that cannot be serialized leaves
  // no empty file behind.
  try {
    text = json::to_pretty_text(result_document(outcome));
  } catch (const std::exception& e) {
    return FileFailure{"failed to serialize scheduler result for file storage", e.what(), {}};
  }
  // Each step runs only while the stream is still good, and one check at the end covers open,
  // write and close. The explicit close matters: it flushes the buffer, so a full disk shows up
  // here and not unnoticed in the destructor.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    // The stream keeps no cause of its own, so errno is read before anything else can change it;
    // when it is 0, EIO stands in, so that the logged text does not read as success.
    const int code = errno;
    return FileFailure{"failed to write scheduler result file",
                       std::error_code(code ? code : EIO, std::generic_category()).message(),
                       file.string()};
  }
  return std::nullopt;
}

}  // namespace

std::int64_t epoch_millis(std::chrono::system_clock::time_point t) {
  // The sub-millisecond part is cut, not rounded, and a time before 1970 becomes 0, so file names
  // never start with a minus sign.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string history_time_text(std::chrono::system_clock::time_point t) {
  // The way through epoch_millis drops the finer digits, so 06:00:00.042917 prints as .042, and a
  // time before the epoch prints as the epoch itself.
  const std::chrono::system_clock::time_point truncated{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(epoch_millis(t)))};
  return rfc3339::format_utc(truncated, rfc3339::Fraction::Auto, rfc3339::UtcMark::PlusZeros);
}

boost::json::object result_document(const ScheduledRunOutcome& outcome) {
  boost::json::object document;
  document["config_name"] = outcome.config_name;
  document["interface_name"] = outcome.interface_name;
  document["environment"] = "local";
  document["started_at"] = history_time_text(outcome.started_at);
  document["finished_at"] = history_time_text(outcome.finished_at);
  document["duration_ms"] = duration_millis(outcome.duration);
  document["status"] = outcome.status;
  // A missing status or error is written as an explicit null, so every document has the same
  // members.
  document["http_status_code"] = outcome.http_status_code
                                     ? boost::json::value(*outcome.http_status_code)
                                     : boost::json::value();
  document["error"] = outcome.error ? boost::json::value(*outcome.error) : boost::json::value();
  document["result_size_bytes"] = outcome.result_size_bytes;
  document["output"] = outcome.output;
  return document;
}

std::expected<std::filesystem::path, std::string> result_directory(
    const std::filesystem::path& root, std::string_view config_name,
    std::string_view interface_name) {
  if (auto ok = check_directory_name("configuration", config_name); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_directory_name("interface", interface_name); !ok) {
    return std::unexpected(ok.error());
  }
  return root / std::string(config_name) / std::string(interface_name);
}

std::string result_file_name(std::chrono::system_clock::time_point started_at, const Uuid& id) {
  // A run started at 2025-03-01T06:00:00.042Z gives a name beginning with "1740808800042_"; with
  // equally many digits, names sort by start time.
  return std::to_string(epoch_millis(started_at)) + "_" + to_string(id) + ".json";
}

std::optional<std::filesystem::path> result_dir_from_env() {
  const char* raw = std::getenv("CORVANE__SCHEDULER_RESULT_DIR");
  // The null test must come first, since a string view cannot be built from a null pointer.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::filesystem::path(raw);
}

// `outcome` and `result_dir` live in the coroutine's frame across its suspensions, but `pool` is
// only borrowed and must stay valid until the insert is done.
boost::asio::awaitable<void> write_run_history(ScheduledRunOutcome outcome,
                                               const postgres::PgPool* pool,
                                               std::optional<std::filesystem::path> result_dir) {
  if (pool) {
    // The order is that of $1 to $10 in kInsertRunHistory. Times travel as text and are cast to
    // timestamptz by the statement. The row holds the size of the output, not the output itself.
    std::vector<boost::json::value> params = {
        boost::json::value(outcome.config_name),
        boost::json::value(outcome.interface_name),
        boost::json::value("local"),
        boost::json::value(history_time_text(outcome.started_at)),
        boost::json::value(history_time_text(outcome.finished_at)),
        boost::json::value(duration_millis(outcome.duration)),
        boost::json::value(outcome.status),
        outcome.http_status_code ? boost::json::value(static_cast<std::int16_t>(*outcome.http_status_code))
                                 : boost::json::value(),
        outcome.error ? boost::json::value(*outcome.error) : boost::json::value(),
        boost::json::value(outcome.result_size_bytes)};
    // No return on failure: the file below may then be the run's only record.
    auto op = postgres::pg_execute(*pool, std::string(kInsertRunHistory), std::move(params));
    if (auto done = co_await std::move(op); !done) {
      CORVANE_ERROR(kSelfHostedTarget, "failed to write run history to customer DB",
                    {"error", done.error()}, {"config_name", outcome.config_name},
                    {"interface_name", outcome.interface_name});
    }
  }
  // From here on `outcome` is moved into the job, so this part must stay behind the insert, whose
  // log event still reads the names.
  if (!result_dir) co_return;
  // The job owns what it writes: it may outlive this coroutine when that is cancelled.
  auto writing = [root = std::move(*result_dir), outcome = std::move(outcome)] {
    return write_result_file(root, outcome);
  };
  auto op = core::run_blocking(std::move(writing));
  auto written = co_await std::move(op);
  // Two levels of failure: here the job itself gave no result, while below it ran and returned a
  // FileFailure.
  if (!written) {
    CORVANE_ERROR(kSelfHostedTarget, "failed to write scheduler result file",
                  {"error", written.error().message});
    co_return;
  }
  if (auto& failure = *written) {
    if (failure->path.empty()) {
      CORVANE_ERROR(kSelfHostedTarget, failure->message, {"error", failure->error});
    } else {
      CORVANE_ERROR(kSelfHostedTarget, failure->message, {"error", failure->error},
                    {"path", failure->path});
    }
  }
}

// The pool is looked up at each call and is null as long as set_scheduler_db has stored none; only
// the file is written then.
boost::asio::awaitable<void> write_run_history(ScheduledRunOutcome outcome) {
  auto op = write_run_history(std::move(outcome), scheduler_db_pool(), result_dir_from_env());
  co_await std::move(op);
}

}  // namespace corvane::scheduler
