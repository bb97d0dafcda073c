#include "runners/deferred_run.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "records/input_data.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

}  // namespace

DeferredAction to_deferred_action(const ActionRun& r) {
  DeferredAction a;
  a.index = config::Usize{r.index};
  a.name = r.name ? *r.name : std::string();
  a.completed = r.completed;
  a.skipped = r.skipped;
  a.data = r.value();
  a.error = r.error;
  a.errors = r.errors;
  a.http_code = r.http_code;
  a.attempts = r.attempts;
  return a;
}

std::uint64_t max_deferred_runs_from(std::optional<std::string_view> value) {
  if (!value) return 100000;
  return env::parse_plain_u64(text::trim_unicode_whitespace(*value)).value_or(100000);
}

DeferredRun deferred_run_record(const RecordList& records, const RunContext& run) {
  const ActionRun* resumer = nullptr;
  const ActionRun* waiter = nullptr;
  for (const auto& r : records) {
    if (!resumer && r.suspend_for_secs) resumer = &r;
    if (!waiter && r.callback_token) waiter = &r;
  }
  DeferredRun row;
  row.run_uuid = to_string(new_uuid_v4());
  row.org_uuid = run_organization(run);
  row.environment = run.environment;
  row.config_name = run.config_name();
  if (run.config && run.config->cx_uuid) row.config_uuid = *run.config->cx_uuid;
  row.interface_name = run.interface_name;
  row.resume_in_secs = resumer ? *resumer->suspend_for_secs : 0;
  if (waiter) {
    row.callback_token = *waiter->callback_token;
    row.callback_action = *waiter->name;
  }
  row.input = records::serialize_input_data(
      records::input_record(run.input ? *run.input : templates::InputData{}));
  row.actions.reserve(records.size());
  for (const auto& r : records) row.actions.push_back(to_deferred_action(r));
  return row;
}

boost::asio::awaitable<SuspendOutcome> suspend_run(const RecordList& records,
                                                   const RunContext& run) {
  DeferredRun row = deferred_run_record(records, run);
  const std::string run_uuid = row.run_uuid;
  const std::uint64_t resume_in_secs = row.resume_in_secs;
  const std::optional<std::string> token = row.callback_token;

  std::expected<void, std::string> parked =
      std::unexpected(std::string("no durable run store is configured"));
  if (run.services->has_run_store()) {
    static const std::uint64_t ceiling =
        max_deferred_runs_from(env::raw_value("CORVANE__MAX_DEFERRED_RUNS"));
    auto op = run.services->run_store->park(
        std::move(row), resume_in_secs, token,
        static_cast<std::int64_t>(std::min<std::uint64_t>(ceiling, INT64_MAX)));
    parked = co_await std::move(op);
  }
  SuspendOutcome out;
  if (parked) {
    CORVANE_INFO(kTarget, "run suspended on a long delay", {"run_uuid", run_uuid},
                 {"interface", run.interface_name}, {"resume_in_secs", resume_in_secs});
    out.status = 202;
    out.data = boost::json::object{
        {"deferred", true}, {"run_uuid", run_uuid}, {"resume_in_secs", resume_in_secs}};
    co_return out;
  }
  CORVANE_ERROR(kTarget, "could not suspend the run; the deferred work will NOT happen",
                {"run_uuid", run_uuid}, {"interface", run.interface_name},
                {"error", parked.error()});
  out.status = 500;
  out.errors = std::vector<std::string>{
      "the run reached a long delay but could not be suspended: " + parked.error()};
  co_return out;
}

std::size_t restore_saved_actions(RecordList& records, const std::vector<DeferredAction>& saved,
                                  std::string_view interface_name) {
  std::size_t restored = 0;
  for (const auto& s : saved) {
    ActionRun* target = nullptr;
    for (auto& r : records)
      if (r.name && *r.name == s.name) {
        target = &r;
        break;
      }
    if (!target) {
      CORVANE_WARN(kTarget,
                   "a resumed run refers to an action the config no longer has; it will run fresh",
                   {"action", s.name}, {"interface", interface_name});
      continue;
    }
    target->attempts = s.attempts;
    if (s.completed) {
      target->completed = true;
      target->skipped = s.skipped;
      target->set_data(s.data);
      target->error = s.error;
      target->errors = s.errors;
      target->http_code = s.http_code;
    }
    ++restored;
  }
  CORVANE_INFO(kTarget, "resuming a suspended run", {"interface", interface_name},
               {"restored", restored});
  return restored;
}

}  // namespace corvane::runners
