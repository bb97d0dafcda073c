#include "runners/deferred_run.hpp"

#include <cstdlib>

#include <boost/json.hpp>

#include "config/types/ip_info.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

std::optional<std::string> optional_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

DeferredAction to_deferred_action(const ActionRun& r) {
  DeferredAction a;
  a.index = r.index;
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

boost::json::object write_deferred_action(const DeferredAction& a) {
  boost::json::object o;
  o["index"] = a.index;
  o["name"] = a.name;
  o["completed"] = a.completed;
  o["skipped"] = a.skipped;
  o["data"] = a.data;
  if (a.error) o["error"] = *a.error;
  if (a.errors) {
    boost::json::array list;
    for (const auto& e : *a.errors) list.emplace_back(e);
    o["errors"] = std::move(list);
  }
  if (a.http_code) o["http_code"] = *a.http_code;
  o["attempts"] = a.attempts;
  return o;
}

std::expected<DeferredAction, std::string> read_deferred_action(const boost::json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::unexpected("a saved action must be an object");
  DeferredAction a;
  const auto* index = o->if_contains("index");
  const auto* name = o->if_contains("name");
  if (!name || !name->is_string()) return std::unexpected("a saved action needs its `name`");
  if (index && index->is_uint64()) a.index = index->get_uint64();
  if (index && index->is_int64() && index->get_int64() >= 0)
    a.index = static_cast<std::uint64_t>(index->get_int64());
  a.name = std::string(name->get_string());
  if (const auto* v = o->if_contains("completed"); v && v->is_bool()) a.completed = v->get_bool();
  if (const auto* v = o->if_contains("skipped"); v && v->is_bool()) a.skipped = v->get_bool();
  if (const auto* v = o->if_contains("data")) a.data = *v;
  a.error = optional_text(*o, "error");
  if (const auto* v = o->if_contains("errors"); v && v->is_array()) {
    a.errors.emplace();
    for (const auto& e : v->get_array())
      if (e.is_string()) a.errors->emplace_back(e.get_string());
  }
  if (const auto* v = o->if_contains("http_code"); v && v->is_int64() && v->get_int64() >= 0 &&
                                                     v->get_int64() <= 65535)
    a.http_code = static_cast<std::uint16_t>(v->get_int64());
  if (const auto* v = o->if_contains("attempts"); v && v->is_int64())
    a.attempts = static_cast<std::int32_t>(v->get_int64());
  return a;
}

boost::json::object write_input_data(const templates::InputData& input) {
  boost::json::object o;
  if (input.body) o["body"] = *input.body;
  if (input.params) o["params"] = *input.params;
  if (input.headers) o["headers"] = *input.headers;
  o["method"] = input.method ? boost::json::value(*input.method) : boost::json::value();
  if (input.path) o["path"] = *input.path;
  if (input.raw_body) o["raw_body"] = *input.raw_body;
  if (input.ip) {
    config::IpInfo info;
    info.client = input.ip->client;
    info.socket = input.ip->socket;
    info.forwarded_chain = input.ip->forwarded_chain;
    info.real_ip = input.ip->real_ip;
    info.country = input.ip->country;
    info.asn = input.ip->asn;
    o["ip"] = config::write_ip_info(info);
  }
  o["test"] = input.test ? *input.test : boost::json::value();
  return o;
}

std::uint64_t max_deferred_runs_from(std::optional<std::string_view> value) {
  if (!value) return 100000;
  std::string_view t = *value;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 100000;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 100000;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 100000;
    n = n * 10 + d;
  }
  return n;
}

boost::asio::awaitable<SuspendOutcome> suspend_run(const RecordList& records,
                                                   const RunContext& run) {
  DeferredRunRow row;
  const ActionRun* resumer = nullptr;
  const ActionRun* waiter = nullptr;
  for (const auto& r : records) {
    if (!resumer && r.suspend_for_secs) resumer = &r;
    if (!waiter && r.callback_token) waiter = &r;
  }
  row.run_uuid = to_string(new_uuid_v4());
  row.org_uuid = run.organization_id;
  if (row.org_uuid.empty() && run.services->default_org_id)
    row.org_uuid = *run.services->default_org_id;
  row.environment = run.environment;
  row.config_name = run.config_name();
  row.interface_name = run.interface_name;
  row.resume_in_secs = resumer ? *resumer->suspend_for_secs : 0;
  if (waiter) row.callback_token = *waiter->callback_token;

  boost::json::object payload;
  payload["run_uuid"] = row.run_uuid;
  payload["org_uuid"] = row.org_uuid;
  payload["environment"] = row.environment;
  payload["config_name"] = row.config_name;
  if (run.config && run.config->cx_uuid) payload["config_uuid"] = *run.config->cx_uuid;
  payload["interface_name"] = row.interface_name;
  payload["resume_in_secs"] = row.resume_in_secs;
  if (waiter) {
    payload["callback_token"] = *waiter->callback_token;
    payload["callback_action"] = *waiter->name;
  }
  payload["input"] = run.input ? write_input_data(*run.input) : write_input_data({});
  boost::json::array actions;
  for (const auto& r : records) actions.emplace_back(write_deferred_action(to_deferred_action(r)));
  payload["actions"] = std::move(actions);
  row.payload = std::move(payload);

  std::expected<std::uint64_t, std::string> inserted =
      std::unexpected(std::string("no durable run store is configured"));
  std::uint64_t cap = 0;
  if (run.services->run_store) {
    const char* raw = std::getenv("CORVANE__MAX_DEFERRED_RUNS");
    cap = max_deferred_runs_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    row.cap = cap;
    auto op = run.services->run_store->insert(row);
    inserted = co_await std::move(op);
    if (inserted && *inserted == 0) {
      inserted = std::unexpected(
          "this organisation already has " + std::to_string(cap) +
          " runs suspended, which is its limit. They resume on their own as they come due; raise "
          "the limit if this is normal for your workload.");
    } else if (!inserted && inserted.error().find("23505") != std::string::npos) {
      inserted = std::unexpected(
          std::string("another run in this organisation is already waiting on that callback "
                      "token"));
    }
  }
  SuspendOutcome out;
  if (inserted) {
    CORVANE_INFO(kTarget, "run suspended on a long delay", {"run_uuid", row.run_uuid},
                 {"interface", row.interface_name}, {"resume_in_secs", row.resume_in_secs});
    out.status = 202;
    out.data = boost::json::object{{"deferred", true},
                                   {"run_uuid", row.run_uuid},
                                   {"resume_in_secs", row.resume_in_secs}};
    co_return out;
  }
  CORVANE_ERROR(kTarget, "could not suspend the run; the deferred work will NOT happen",
                {"run_uuid", row.run_uuid}, {"interface", row.interface_name},
                {"error", inserted.error()});
  out.status = 500;
  out.errors = std::vector<std::string>{
      "the run reached a long delay but could not be suspended: " + inserted.error()};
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
