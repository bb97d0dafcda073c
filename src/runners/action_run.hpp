#pragma once
// The record of one action within one interface run: its outcome, its attempts and timing. The
// runners clone records freely; the settings and the data are shared, so a clone is cheap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "config/types/status_matcher.hpp"
#include "templates/run_data.hpp"

namespace corvane::runners {

// Seconds and nanoseconds (below 1,000,000,000), since the Unix epoch or as a length.
struct WallTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const WallTime&, const WallTime&) = default;
};

// The wall clock now; a clock before 1970 reads as zero.
WallTime wall_now();
// `end` minus `start`, zero when the clock went backwards.
WallTime wall_between(WallTime start, WallTime end);
std::uint64_t whole_millis(WallTime t);

struct ActionRun {
  std::uint64_t index = 0;
  std::shared_ptr<const std::string> name;
  std::shared_ptr<const std::string> config;
  std::shared_ptr<const config::Action> action;
  bool completed = false;
  bool skipped = false;
  std::int32_t attempts = 0;
  std::optional<std::uint16_t> http_code = 200;
  std::shared_ptr<const boost::json::value> data;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::string> message;
  std::optional<std::string> execution_id;
  std::optional<std::string> callback_token;
  std::optional<std::uint64_t> suspend_for_secs;
  WallTime started_at;
  WallTime ended_at;
  WallTime duration;
  std::optional<config::TransportFailure> transport_failure;

  // The one failure test of every runner: an error text (even an empty one), or a non-empty
  // error list.
  bool failed() const { return error.has_value() || (errors && !errors->empty()); }
  const boost::json::value& value() const;
  void set_data(boost::json::value v);
  // The same, the data keeping `held` (what the value holds of a process-wide bound) until its
  // last holder lets go of it.
  void set_data(boost::json::value v, std::shared_ptr<const void> held);
  // The data, moved out when this record holds it alone (the record is left without), else a
  // copy.
  boost::json::value take_value();
  void add_error(std::string text);
};

using RecordList = std::vector<ActionRun>;
using SharedRecords = std::shared_ptr<const RecordList>;

// The name of the action at `index`: its `name`, else "cx.action." and the index.
std::string record_name(const config::Action& action, std::uint64_t index);

// A fresh record: not completed, no attempts, status 200, null data, nothing else set.
ActionRun new_run_context(std::uint64_t index, std::shared_ptr<const config::Action> action,
                          std::shared_ptr<const std::string> config_name,
                          std::shared_ptr<const std::string> name);

// The records as the template engine reads them (name, data, completion), in order.
templates::ActionResults results_view(const RecordList& records);

}  // namespace corvane::runners
