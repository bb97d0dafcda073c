#include "records/scheduler_rows.hpp"

#include "config/reading/json_value_deserializer.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(JobRow, JOB_ROW_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(ContextRow, CONTEXT_ROW_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(LastScheduledRow, LAST_SCHEDULED_ROW_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(CfgRow, CFG_ROW_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(JobRunRow, JOB_RUN_ROW_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(RepMgrNodeStatus, REP_MGR_NODE_STATUS_FIELDS, .skip_unknown())

namespace {

template <class T>
std::expected<std::vector<T>, std::string> read_rows(const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  std::vector<T> out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

}  // namespace

std::expected<std::vector<JobRow>, std::string> deserialize_job_row_from_value(
    const boost::json::value& value) {
  return read_rows<JobRow>(value);
}
std::expected<std::vector<ContextRow>, std::string> deserialize_context_row_from_value(
    const boost::json::value& value) {
  return read_rows<ContextRow>(value);
}
std::expected<std::vector<LastScheduledRow>, std::string> deserialize_last_scheduled_row_from_value(
    const boost::json::value& value) {
  return read_rows<LastScheduledRow>(value);
}
std::expected<std::vector<CfgRow>, std::string> deserialize_cfg_row_from_value(
    const boost::json::value& value) {
  return read_rows<CfgRow>(value);
}
std::expected<std::vector<JobRunRow>, std::string> deserialize_job_run_row_from_value(
    const boost::json::value& value) {
  return read_rows<JobRunRow>(value);
}
std::expected<std::vector<RepMgrNodeStatus>, std::string>
deserialize_rep_mgr_node_status_from_value(const boost::json::value& value) {
  return read_rows<RepMgrNodeStatus>(value);
}

}  // namespace corvane::records
