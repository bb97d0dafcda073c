// The record of a scheduled run: time texts, the result file's name, place and content, names
// that would leave the result directory, and the history row.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json_write.hpp"
#include "scheduler/scheduler_store.hpp"
#include "program/process_support.hpp"
#include "scheduler/run_history.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::run;

// Checks what is kept of a scheduled run, using outcomes built from fixed instants so that texts
// and file names can be compared exactly. The smaller helpers for times, names, paths and
// documents are tested on their own, then write_run_history is run as a whole. It takes a pool and
// a result directory, either of which may be absent, and the tests read back the files or rows it
// leaves. The failed outcome is derived from the completed one, so the two differ only in what a
// failure changes.
std::chrono::system_clock::time_point millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

ScheduledRunOutcome completed() {
  ScheduledRunOutcome o;
  o.config_name = "orders";
  o.interface_name = "sync";
  o.started_at = millis(1740808800000);  // 2025-03-01T06:00:00Z
  o.finished_at = millis(1740808800042);
  // The extra 700 microseconds show that the duration is cut and not rounded: 42.7 ms is recorded
  // as 42.
  o.duration = 42ms + 700us;
  o.status = "completed";
  o.http_status_code = 200;
  // Seven is the length of {"a":1}, the output set below.
  o.result_size_bytes = 7;
  o.output = boost::json::parse(R"({"a":1})");
  return o;
}

// A failure has no status code, a null output and a size of 0, but keeps its names, times and
// duration.
ScheduledRunOutcome failed() {
  ScheduledRunOutcome o = completed();
  o.status = "failed";
  o.http_status_code.reset();
  o.error = "config 'orders' not found in store";
  o.result_size_bytes = 0;
  o.output = nullptr;
  return o;
}

TEST(RunHistory, TimeTextsAndFileNames) {
  EXPECT_EQ(history_time_text(millis(1740808800000)), "2025-03-01T06:00:00+00:00");
  // The fraction has three digits and appears only when it isn't zero; the whole second above has
  // none.
  EXPECT_EQ(history_time_text(millis(1740808800042)), "2025-03-01T06:00:00.042+00:00");
  // Below a millisecond is cut, before the epoch counts as the epoch.
  EXPECT_EQ(history_time_text(millis(1740808800000) + 999us), "2025-03-01T06:00:00+00:00");
  EXPECT_EQ(history_time_text(millis(-5)), "1970-01-01T00:00:00+00:00");
  const Uuid id = *parse_uuid("0195f0a2-7c1e-7abc-8def-0123456789ab");
  // The name starts with the start time in milliseconds, so files sort by start as long as the
  // digits are equal in number. The uuid keeps two runs of the same millisecond apart.
  EXPECT_EQ(result_file_name(millis(1740808800000), id),
            "1740808800000_0195f0a2-7c1e-7abc-8def-0123456789ab.json");
}

// Whole texts are compared, so a moved, missing or added key fails the test. Absent values are
// written as null and their keys stay.
TEST(RunHistory, TheResultDocumentKeepsItsOrder) {
  EXPECT_EQ(json::to_text(result_document(completed())),
            R"({"config_name":"orders","interface_name":"sync","environment":"local",)"
            R"("started_at":"2025-03-01T06:00:00+00:00","finished_at":"2025-03-01T06:00:00.042+00:00",)"
            R"("duration_ms":42,"status":"completed","http_status_code":200,"error":null,)"
            R"("result_size_bytes":7,"output":{"a":1}})");
  EXPECT_EQ(json::to_text(result_document(failed())),
            R"({"config_name":"orders","interface_name":"sync","environment":"local",)"
            R"("started_at":"2025-03-01T06:00:00+00:00","finished_at":"2025-03-01T06:00:00.042+00:00",)"
            R"("duration_ms":42,"status":"failed","http_status_code":null,)"
            R"("error":"config 'orders' not found in store","result_size_bytes":0,"output":null})");
}

TEST(RunHistory, NamesThatWouldLeaveTheDirectoryAreRefused) {
  const std::filesystem::path root = "/results";
  EXPECT_EQ(result_directory(root, "orders", "sync").value(), root / "orders" / "sync");
  // Dots inside a longer name are allowed; only a part that is exactly ".." is refused.
  EXPECT_EQ(result_directory(root, "..x", "a..b").value(), root / "..x" / "a..b");
  // Covers the parent directory in either place, a separator inside a name, and an absolute name.
  // The last matters because joining a path with an absolute one discards the root.
  for (auto [config, interface] : {std::pair{"..", "sync"}, {"orders", ".."}, {"../etc", "x"},
                                   {"orders", "a/b"}, {"/etc", "passwd"}}) {
    EXPECT_FALSE(result_directory(root, config, interface)) << config << " " << interface;
  }
}

TEST(RunHistory, FilesLandUnderTheirNamesOnlyInsideTheDirectory) {
  corvane::testing::TempDir dir;
  const auto results = dir.path() / "results";
  LogLines::get().clear();
  // The null pool leaves out the history row, so this test needs no database.
  run(write_run_history(completed(), nullptr, results));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(results / "orders" / "sync")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("1740808800000_")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  // Thirteen digits and the underscore make 14 characters, and the uuid takes the next 36.
  EXPECT_EQ(parse_uuid(name.substr(14, 36))->version(), 7);
  // The file holds the indented form of the same document that the order test compares in compact
  // form.
  EXPECT_EQ(corvane::testing::read_whole(files[0]),
            json::to_pretty_text(result_document(completed())));

  // A configuration named ".." would write beside the directory: refused and logged.
  auto escaping = completed();
  escaping.config_name = "..";
  escaping.interface_name = "results";
  run(write_run_history(escaping, nullptr, results));
  const auto refused = LogLines::get().matching("failed to create scheduler result dir");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("\"path\""), std::string::npos) << refused[0];
  std::size_t outside = 0;
  // Walks the whole temporary directory and not just the results, so a file written one level up
  // would be counted.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && !entry.path().string().starts_with(results.string())) ++outside;
  }
  EXPECT_EQ(outside, 0u);
}

TEST(RunHistory, RowsOfCompletedAndFailedRuns) {
  REQUIRE_SCHEDULER_DB();
  testing::sql_script(scheduler::kRunHistoryTable);
  testing::sql_script("TRUNCATE cx_scheduler_run_history");
  const auto pool = testing::process_pool();
  // Without a directory only the row is written.
  run(write_run_history(completed(), &pool, std::nullopt));
  run(write_run_history(failed(), &pool, std::nullopt));
  // The start is turned to UTC before formatting, so the text doesn't depend on the session's time
  // zone. Sorting by status puts "completed" before "failed", which fixes the row order for the
  // checks below.
  auto rows = testing::sql(
      "SELECT config_name, interface_name, environment, to_char(started_at AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD HH24:MI:SS.MS') AS started, duration_ms, status, http_status_code, error, "
      "result_size_bytes FROM cx_scheduler_run_history ORDER BY status");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"config_name":"orders","interface_name":"sync","environment":"local",)"
            R"("started":"2025-03-01 06:00:00.000","duration_ms":42,"status":"completed",)"
            R"("http_status_code":200,"error":null,"result_size_bytes":7})");
  EXPECT_EQ(rows[1].at("status"), "failed");
  EXPECT_TRUE(rows[1].at("http_status_code").is_null());
  EXPECT_EQ(rows[1].at("error"), "config 'orders' not found in store");
  EXPECT_EQ(rows[1].at("result_size_bytes"), 0);

  // A failing insert is logged; the file step still runs.
  testing::sql_script("DROP TABLE cx_scheduler_run_history");
  // Cleared so that the count below covers this one write.
  LogLines::get().clear();
  corvane::testing::TempDir dir;
  run(write_run_history(completed(), &pool, dir.path()));
  EXPECT_EQ(LogLines::get().count("failed to write run history to customer DB"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "orders" / "sync"));
  // The table was dropped for the failure case and is put back for whatever uses the database
  // next.
  testing::sql_script(scheduler::kRunHistoryTable);
}

}  // namespace
}  // namespace corvane::scheduler
