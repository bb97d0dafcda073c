#pragma once
// The rows the managed scheduler reads from the control-plane database, as `pg_query_json` gives
// them (one JSON object per row, keyed by column): jobs, the context of one job, the latest
// planned time of a job, a deployed configuration, claimed job runs, and the nodes of the
// replication cluster (`repmgr.nodes`). Members that are no field of a record are skipped; a row
// may also be an array of the fields in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "records/field_types.hpp"

namespace corvane::records {

// One job of `cx_scheduler_jobs` with its interface's `schedule` block from the revision.
#define JOB_ROW_FIELDS(F)                                                                          \
  F(Uuid, uuid, .doc("The job"))                                                                   \
  F(Uuid, config_uuid, .doc("The job's configuration"))                                            \
  F(Uuid, organization_uuid, .doc("The configuration's organisation"))                             \
  F(Uuid, revision_uuid, .doc("The configuration revision the job belongs to"))                    \
  F(std::string, environment, .doc("Environment the job runs in"))                                 \
  F(std::string, interface_name, .doc("The scheduled interface"))                                  \
  F(std::optional<UtcTime>, next_run, .doc("Next planned run"))                                    \
  F(boost::json::value, schedule, .doc("The interface's schedule block, as stored"))
struct JobRow {
  CORVANE_RECORD_FIELDS(JOB_ROW_FIELDS)
  bool operator==(const JobRow&) const = default;
};

// What one job run needs: the job's identity and the revision's whole configuration.
#define CONTEXT_ROW_FIELDS(F)                                                                      \
  F(Uuid, config_uuid, .doc("The job's configuration"))                                            \
  F(Uuid, organization_uuid, .doc("The configuration's organisation"))                             \
  F(Uuid, revision_uuid, .doc("The revision the job runs"))                                        \
  F(std::string, environment, .doc("Environment the job runs in"))                                 \
  F(std::string, interface_name, .doc("The interface to run"))                                     \
  F(boost::json::value, config_json, .doc("The revision's configuration document"))
struct ContextRow {
  CORVANE_RECORD_FIELDS(CONTEXT_ROW_FIELDS)
  bool operator==(const ContextRow&) const = default;
};

// The latest `scheduled_at` of a job's runs in a recent window; absent when there is none.
#define LAST_SCHEDULED_ROW_FIELDS(F)                                                               \
  F(std::optional<UtcTime>, last_scheduled, .doc("Latest planned run in the window"))
struct LastScheduledRow {
  CORVANE_RECORD_FIELDS(LAST_SCHEDULED_ROW_FIELDS)
  bool operator==(const LastScheduledRow&) const = default;
};

// The configuration deployed for one environment.
#define CFG_ROW_FIELDS(F)                                                                          \
  F(boost::json::value, config_json, .doc("The deployed revision's configuration document"))
struct CfgRow {
  CORVANE_RECORD_FIELDS(CFG_ROW_FIELDS)
  bool operator==(const CfgRow&) const = default;
};

// One run claimed by a worker: set from pending to running by the claim.
#define JOB_RUN_ROW_FIELDS(F)                                                                      \
  F(Uuid, uuid, .doc("The run"))                                                                   \
  F(Uuid, job_uuid, .doc("The run's job"))                                                         \
  F(std::optional<Uuid>, run_group_uuid, .doc("The planning call that made the run"))              \
  F(UtcTime, scheduled_at, .doc("When the run is due"))                                            \
  F(std::string, target_worker, .doc("The worker the run is meant for"))                           \
  F(std::string, status, .doc("The run's state"))                                                  \
  F(std::int32_t, attempt, .doc("Attempt number, 0 for the first"))
struct JobRunRow {
  CORVANE_RECORD_FIELDS(JOB_RUN_ROW_FIELDS)
  bool operator==(const JobRunRow&) const = default;
};

// One row of `repmgr.nodes`, in the table's column order.
#define REP_MGR_NODE_STATUS_FIELDS(F)                                                              \
  F(std::int32_t, node_id, .doc("The node's number in the cluster"))                               \
  F(std::optional<std::int32_t>, upstream_node_id, .doc("The node a standby replicates from"))     \
  F(bool, active, .doc("Whether the node is active"))                                             \
  F(std::string, node_name, .doc("The node's name"))                                               \
  F(std::string, type, .doc("The node's role: primary, standby..."))                               \
  F(std::string, location, .doc("The node's region"))                                              \
  F(std::int32_t, priority, .doc("Promotion priority; 0 never takes part"))                        \
  F(std::string, conninfo, .doc("Connection string of the node"))                                  \
  F(std::string, repluser, .doc("Replication user"))                                               \
  F(std::optional<std::string>, slot_name, .doc("Replication slot"))                               \
  F(std::string, config_file, .doc("The node's replication manager configuration file"))
struct RepMgrNodeStatus {
  CORVANE_RECORD_FIELDS(REP_MGR_NODE_STATUS_FIELDS)
  bool operator==(const RepMgrNodeStatus&) const = default;
};

// Readers of the rows of one statement (a JSON array); the first row that fails ends the read
// with its message and nothing else is returned.
std::expected<std::vector<JobRow>, std::string> deserialize_job_row_from_value(
    const boost::json::value& value);
std::expected<std::vector<ContextRow>, std::string> deserialize_context_row_from_value(
    const boost::json::value& value);
std::expected<std::vector<LastScheduledRow>, std::string> deserialize_last_scheduled_row_from_value(
    const boost::json::value& value);
std::expected<std::vector<CfgRow>, std::string> deserialize_cfg_row_from_value(
    const boost::json::value& value);
std::expected<std::vector<JobRunRow>, std::string> deserialize_job_run_row_from_value(
    const boost::json::value& value);
std::expected<std::vector<RepMgrNodeStatus>, std::string>
deserialize_rep_mgr_node_status_from_value(const boost::json::value& value);

}  // namespace corvane::records
