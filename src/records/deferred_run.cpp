#include "records/deferred_run.hpp"

#include "records/record_value.hpp"
#include "config/writing/text.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(DeferredAction, DEFERRED_ACTION_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(DeferredRun, DEFERRED_RUN_FIELDS, .skip_unknown())

std::expected<DeferredRun, std::string> deserialize_deferred_run_from_value(
    const boost::json::value& value) {
  return read_record_from_value<DeferredRun>(value);
}

std::expected<DeferredAction, std::string> deserialize_deferred_action_from_value(
    const boost::json::value& value) {
  return read_record_from_value<DeferredAction>(value);
}

boost::json::value serialize_deferred_run(const DeferredRun& run) {
  return config::to_json_value(run);
}

boost::json::value serialize_deferred_action(const DeferredAction& action) {
  return config::to_json_value(action);
}

}  // namespace corvane::records
