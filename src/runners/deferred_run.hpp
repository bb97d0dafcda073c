#pragma once
// The saved form of a suspended run: its payload (the run input and one entry per action), the
// suspension step that writes it to the durable run store, and the restore step of a resumed run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

struct DeferredAction {
  std::uint64_t index = 0;
  std::string name;
  bool completed = false;
  bool skipped = false;
  boost::json::value data;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::uint16_t> http_code;
  std::int32_t attempts = 0;
};

DeferredAction to_deferred_action(const ActionRun& record);
boost::json::object write_deferred_action(const DeferredAction& action);
std::expected<DeferredAction, std::string> read_deferred_action(const boost::json::value& value);

// The stored form of a run input: body, params, headers only when present, method always (null
// when absent), path, raw_body, ip only when present, test always.
boost::json::object write_input_data(const templates::InputData& input);

// CORVANE__MAX_DEFERRED_RUNS: trimmed unsigned decimal (leading "+" allowed), else 100000.
std::uint64_t max_deferred_runs_from(std::optional<std::string_view> value);

struct SuspendOutcome {
  std::uint16_t status = 202;
  boost::json::value data;
  std::optional<std::vector<std::string>> errors;
};

// Writes the run into the durable run store and answers 202, or 500 with the reason.
boost::asio::awaitable<SuspendOutcome> suspend_run(const RecordList& records,
                                                   const RunContext& run);

// Restores saved states into fresh records by name; returns how many were restored.
std::size_t restore_saved_actions(RecordList& records, const std::vector<DeferredAction>& saved,
                                  std::string_view interface_name);

}  // namespace corvane::runners
