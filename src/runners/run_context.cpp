#include "runners/run_context.hpp"

#include "core/run_mode.hpp"

namespace corvane::runners {

const std::string& RunContext::config_name() const {
  static const std::string none;
  return config ? config->name : none;
}

RunContext scoped_run_context(const templates::RunScope& scope, RunHolds holds) {
  RunContext run;
  run.config = scope.config;
  run.interface = std::move(holds.interface);
  run.interface_name = scope.interface_name;
  run.organization = std::move(holds.organization);
  run.environment = scope.environment;
  run.input = std::move(holds.input);
  run.services = std::move(holds.services);
  run.trace = std::move(holds.trace);
  run.extras = std::move(holds.extras);
  run.unread = scope.unread;
  run.marks = std::move(holds.marks);
  return run;
}

std::string run_organization(const RunContext& run) {
  if (!run.organization.text.empty()) return run.organization.text;
  if (run.services && run.services->default_org_id && !run.services->default_org_id->empty()) {
    return *run.services->default_org_id;
  }
  return "00000000-0000-0000-0000-000000000000";
}

bool RunServices::managed() const {
  return is_managed_run_mode(run_mode);
}

const std::array<KindRow, kActionKindCount>& dispatch_table() {
  using A = config::Action;
  static const std::array<KindRow, kActionKindCount> rows = {{
      {ActionKind::Lookup, "lookup", [](const A& a) { return a.lookup.has_value(); }},
      {ActionKind::JsonOutput, "json_output", [](const A& a) { return a.json_output.has_value(); }},
      {ActionKind::Email, "email", [](const A& a) { return a.email.has_value(); }},
      {ActionKind::Database, "database", [](const A& a) { return a.database.has_value(); }},
      {ActionKind::Http, "http", [](const A& a) { return a.http.has_value(); }},
      {ActionKind::Command, "command", [](const A& a) { return a.command.has_value(); }},
      {ActionKind::Google, "google", [](const A& a) { return a.google.has_value(); }},
      {ActionKind::Aws, "aws", [](const A& a) { return a.aws.has_value(); }},
      {ActionKind::State, "state", [](const A& a) { return a.state.has_value(); }},
      {ActionKind::Sftp, "sftp", [](const A& a) { return a.sftp.has_value(); }},
      {ActionKind::Discover, "discover", [](const A& a) { return a.discover.has_value(); }},
      {ActionKind::WaitForCallback, "wait_for_callback",
       [](const A& a) { return a.wait_for_callback.has_value(); }},
      {ActionKind::Delay, "delay", [](const A& a) { return a.delay.has_value(); }},
      {ActionKind::EmitMetric, "emit_metric", [](const A& a) { return a.emit_metric.has_value(); }},
      {ActionKind::WsPublish, "ws_publish", [](const A& a) { return a.ws_publish.has_value(); }},
      {ActionKind::Agent, "agent", [](const A& a) { return a.agent.has_value(); }},
      {ActionKind::Code, "code", [](const A& a) { return a.code.has_value(); }},
      {ActionKind::MqttPublish, "mqtt_publish",
       [](const A& a) { return a.mqtt_publish.has_value(); }},
  }};
  return rows;
}

std::optional<ActionKind> action_kind(const config::Action& action) {
  for (const auto& row : dispatch_table())
    if (row.present(action)) return row.kind;
  return std::nullopt;
}

}  // namespace corvane::runners
