// The control-plane rows of the managed scheduler and the nodes of the replication cluster: the
// readers' lists, object and array forms, skipped columns, the UUID and timestamp fields with
// their exact messages.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/rfc3339.hpp"
#include "records/scheduler_rows.hpp"

namespace corvane::records {
namespace {

constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

template <class Reader>
std::string read(Reader reader, std::string_view json) {
  auto rows = reader(boost::json::parse(json));
  return rows ? "ok " + std::to_string(rows->size()) : rows.error();
}

std::string job_run(std::string_view members) {
  return "[{\"uuid\":\"" + std::string(kUuid) + "\",\"job_uuid\":\"" + std::string(kUuid) +
         "\",\"scheduled_at\":\"2025-03-07T23:30:00Z\",\"target_worker\":\"n1\","
         "\"status\":\"running\",\"attempt\":0" +
         std::string(members) + "}]";
}

TEST(SchedulerRows, ListsAndRowShapes) {
  const auto jobs = [](const boost::json::value& v) { return deserialize_job_row_from_value(v); };
  const auto runs = [](const boost::json::value& v) { return deserialize_job_run_row_from_value(v); };
  const auto last = [](const boost::json::value& v) { return deserialize_last_scheduled_row_from_value(v); };
  const auto cfg = [](const boost::json::value& v) { return deserialize_cfg_row_from_value(v); };
  const auto context = [](const boost::json::value& v) { return deserialize_context_row_from_value(v); };
  const std::string u = "\"" + std::string(kUuid) + "\"";
  const std::string job_members = "\"uuid\":" + u + ",\"config_uuid\":" + u +
                                  ",\"organization_uuid\":" + u + ",\"revision_uuid\":" + u +
                                  ",\"environment\":\"production\",\"interface_name\":\"i\"";

  EXPECT_EQ(read(jobs, "[]"), "ok 0");
  EXPECT_EQ(read(runs, "[]"), "ok 0");
  EXPECT_EQ(read(jobs, "{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read(jobs, "[{" + job_members + ",\"next_run\":null,\"schedule\":null,\"extra\":[1]}]"), "ok 1");
  EXPECT_EQ(read(jobs, "[{" + job_members + "}]"), "missing field `schedule`");
  EXPECT_EQ(read(jobs, "[5]"), "invalid type: integer `5`, expected struct JobRow");
  EXPECT_EQ(read(jobs, "[[" + u + "," + u + "]]"),
            "invalid length 2, expected struct JobRow with 8 elements");
  EXPECT_EQ(read(last, "[{\"last_scheduled\":null}]"), "ok 1");
  EXPECT_EQ(read(last, "[{}]"), "ok 1");
  EXPECT_EQ(read(last, "[[]]"), "invalid length 0, expected struct LastScheduledRow with 1 element");
  EXPECT_EQ(read(cfg, "[{\"config_json\":null}]"), "ok 1");
  EXPECT_EQ(read(cfg, "[{}]"), "missing field `config_json`");
  EXPECT_EQ(read(context, "[{\"config_uuid\":" + u + "}]"), "missing field `organization_uuid`");
  EXPECT_EQ(read(runs, job_run("")), "ok 1");
  EXPECT_EQ(read(runs, job_run(",\"run_group_uuid\":null")), "ok 1");
  EXPECT_EQ(read(runs, job_run(",\"scheduled_at\":null")),
            "invalid type: null, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(read(runs, job_run(",\"attempt\":1.0")),
            "invalid type: floating point `1.0`, expected i32");
  EXPECT_EQ(read(runs, "[[" + u + "," + u + ",null,\"2025-03-07T23:30:00Z\",\"n\",\"s\",0,1]]"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read(runs, "[[" + u + "," + u + ",null,\"2025-03-07T23:30:00Z\",\"n\",\"s\",0]]"), "ok 1");
}

TEST(SchedulerRows, JobRowValues) {
  auto rows = deserialize_job_row_from_value(boost::json::parse(
      R"([{"uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8","config_uuid":"{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "organization_uuid":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "revision_uuid":"67e5504410b1426f9247bb680e5fe0c8","environment":"staging",
           "interface_name":"sync","next_run":"2024-05-01 12:00:00+02:00","schedule":{"cron":"* * * * *"}}])"));
  ASSERT_TRUE(rows) << rows.error();
  const auto& row = rows->front();
  EXPECT_EQ(to_string(row.uuid), kUuid);
  EXPECT_EQ(row.uuid, row.config_uuid);
  EXPECT_EQ(row.uuid, row.organization_uuid);
  EXPECT_EQ(row.uuid, row.revision_uuid);
  ASSERT_TRUE(row.next_run);
  EXPECT_EQ(utc_time_text(*row.next_run), "2024-05-01T10:00:00Z");
  EXPECT_EQ(boost::json::serialize(row.schedule), R"({"cron":"* * * * *"})");
}

TEST(SchedulerRows, UuidAndTimestampFields) {
  auto run_with = [](std::string_view uuid_json, std::string_view at_json) {
    const std::string text = "[{\"uuid\":" + std::string(uuid_json) + ",\"job_uuid\":\"" +
                             std::string(kUuid) + "\",\"scheduled_at\":" + std::string(at_json) +
                             ",\"target_worker\":\"n\",\"status\":\"s\",\"attempt\":0}]";
    auto rows = deserialize_job_run_row_from_value(boost::json::parse(text));
    return rows ? utc_time_text(rows->front().scheduled_at) : rows.error();
  };
  const std::string u = "\"" + std::string(kUuid) + "\"";
  const std::pair<std::string, std::string> times[] = {
      {R"("2024-05-01 12:00:00+02:00")", "2024-05-01T10:00:00Z"},
      {R"("2024-05-01T10:00:00Z")", "2024-05-01T10:00:00Z"},
      {R"("2024-05-01 10:00:00 UTC")", "2024-05-01T10:00:00Z"},
      {R"("2024-05-01t10:00:00+0000")", "2024-05-01T10:00:00Z"},
      {R"("2024-05-01T10:00:00.123456Z")", "2024-05-01T10:00:00.123456Z"},
      {R"("2024-05-01 10:00:00+00")", "premature end of input"},
      {R"("2024-05-01")", "premature end of input"},
      {R"("2024-05-01T24:00:00Z")", "input is out of range"},
      {R"("2024-05-01T10:00:00Z x")", "trailing input"},
      {R"("2024-05-01X10:00:00Z")", "input contains invalid characters"},
  };
  for (const auto& [at, expected] : times) EXPECT_EQ(run_with(u, at), expected) << at;

  const std::pair<std::string, std::string> uuids[] = {
      {"5", "invalid type: integer `5`, expected a UUID string"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c")",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {R"("x")",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `x` at 1"},
  };
  for (const auto& [uuid, expected] : uuids) {
    EXPECT_EQ(run_with(uuid, R"("2024-05-01T10:00:00Z")"), expected) << uuid;
  }
}

TEST(RepMgrNodeStatusReader, RowsOfTheNodeTable) {
  const auto nodes = [](const boost::json::value& v) {
    return deserialize_rep_mgr_node_status_from_value(v);
  };
  const std::string primary =
      R"({"node_id":1,"upstream_node_id":null,"active":true,"node_name":"pg1","type":"primary",)"
      R"("location":"eu","priority":100,"conninfo":"host=pg1","repluser":"repmgr",)"
      R"("slot_name":null,"config_file":"/etc/repmgr.conf","extra":{"added":"later"}})";
  EXPECT_EQ(read(nodes, "[" + primary + "]"), "ok 1");
  EXPECT_EQ(read(nodes, "[]"), "ok 0");
  EXPECT_EQ(read(nodes, R"([{"node_id":1,"active":true,"node_name":"n","type":"primary","location":"l","conninfo":"c","repluser":"r","config_file":"f"}])"),
            "missing field `priority`");
  EXPECT_EQ(read(nodes, R"([{"node_id":1,"active":1}])"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(nodes, R"([{"node_id":2147483648}])"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read(nodes, R"([{"node_id":1,"priority":100.0}])"),
            "invalid type: floating point `100.0`, expected i32");
  EXPECT_EQ(read(nodes, R"([[1,null,true,"n","primary","l",100,"c","r",null,"f"]])"), "ok 1");
  EXPECT_EQ(read(nodes, R"([[1,null,true,"n","primary","l",100,"c","r",null]])"),
            "invalid length 10, expected struct RepMgrNodeStatus with 11 elements");
  EXPECT_EQ(read(nodes, "[7]"), "invalid type: integer `7`, expected struct RepMgrNodeStatus");

  auto read_back = deserialize_rep_mgr_node_status_from_value(boost::json::parse("[" + primary + "]"));
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(read_back->front().upstream_node_id);
  EXPECT_FALSE(read_back->front().slot_name);
  EXPECT_EQ(read_back->front().repluser, "repmgr");
}

}  // namespace
}  // namespace corvane::records
