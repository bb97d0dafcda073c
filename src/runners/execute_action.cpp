#include "runners/execute_action.hpp"

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "core/log.hpp"
#include "core/log_setup.hpp"
#include "core/unicode_text.hpp"
#include "runners/action_failure.hpp"
#include "runners/caller_credentials.hpp"
#include "runners/flow_kinds.hpp"
#include "runners/realtime_kind.hpp"
#include "runners/run_owner.hpp"
#include "runners/span_guard.hpp"
#include "templates/reference_text.hpp"
#include "transforms/executor.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";
constexpr std::string_view kBodyQuery = "a|body::jq";

std::string_view input_setting(const ActionRun& r) {
  return r.action->input ? std::string_view(*r.action->input) : std::string_view();
}

void append_errors(ActionRun& r, const std::vector<std::string>& texts) {
  if (!r.errors) r.errors.emplace();
  r.errors->insert(r.errors->end(), texts.begin(), texts.end());
}

// The choice of `conditional_input`, or nothing when no entry matches.
boost::asio::awaitable<std::optional<std::string>> choose_input(const config::ConditionalInput& ci,
                                                                const RunContext& run) {
  std::optional<std::string> choice;
  if (const auto* simple = std::get_if<std::vector<std::string>>(&ci)) {
    for (const auto& entry : *simple) {
      for (const auto& r : *run.published) {
        if (r.action && r.action->name && *r.action->name == entry && r.completed && !r.error &&
            !r.errors)
          choice = "a|" + entry;
      }
    }
    co_return choice;
  }
  const auto& entries = std::get<std::vector<config::ConditionalInputConfig>>(ci);
  const auto& services = *run.services;
  for (const auto& entry : entries) {
    if (!entry.input.starts_with("a|") || !services.extract_request_value) continue;
    auto extract = services.extract_request_value(entry.input.substr(2), run);
    auto value = co_await std::move(extract);
    if (!value) continue;
    config::Assert block;
    block.tests = entry.tests;
    static const assertions::AssertServices no_services;
    const auto& assert_services = services.asserts ? *services.asserts : no_services;
    const Owner owner = run_owner(run);
    auto op = assertions::run_asserts(std::nullopt, std::nullopt, *value, block, run.results,
                                      assert_services, owner);
    auto outcome = co_await std::move(op);
    if (outcome.failed.empty()) co_return entry.input;
  }
  co_return std::nullopt;
}

// The texts of the failing tests, which also stand in the record's errors.
boost::asio::awaitable<Messages> post_assertions(Attempt& a) {
  auto& r = a.record;
  const auto& block = *r.action->assert_;
  const auto& services = *a.run.services;
  static const assertions::AssertServices no_services;
  const auto& assert_services = services.asserts ? *services.asserts : no_services;
  boost::json::value data = r.value();
  const Owner owner = run_owner(a.run);
  auto op = assertions::check_asserts(std::nullopt, std::nullopt, data, block, a.run.results,
                                      assert_services, owner);
  auto checked = co_await std::move(op);
  Messages failed_tests;
  if (!checked) {
    failed_tests = checked.error().messages;
    append_errors(r, checked.error().messages);
    r.error = block.error_message;
    r.http_code = checked.error().http_code;
  } else if (checked->is_object() && !checked->get_object().empty()) {
    if (data.is_null()) data = boost::json::object();
    if (auto* obj = data.if_object()) {
      for (const auto& [name, value] : checked->get_object()) (*obj)[name] = value;
      r.set_data(std::move(data));
    }
  }
  if (r.error || r.errors) {
    r.message = block.error_message ? *block.error_message : "an error occurred";
  } else {
    r.message = block.success_message ? *block.success_message : "success";
  }
  co_return failed_tests;
}

void add_cause(std::optional<std::string>& cause, std::string_view text) {
  if (!cause) cause.emplace();
  if (!cause->empty() && !text.empty()) *cause += "; ";
  *cause += text;
}

// The transforms' failures, each of which says why.
void log_transform_errors(const Attempt& a, const std::vector<std::string>& errors) {
  const std::string why = redact_credentials(joined_errors(errors), a.run.input.get());
  CORVANE_ERROR(kTarget, "post transform errors", {"config", a.run.config_name()},
                {"input", input_setting(a.record)}, {"name", std::string_view(*a.record.name)},
                {"errors", std::string_view(why)});
}

boost::asio::awaitable<void> post_transforms(Attempt& a) {
  auto& r = a.record;
  const auto& services = *a.run.services;
  std::vector<config::Transform> resolved;
  const std::vector<config::Transform>* list = &*r.action->post_transforms;
  // Without the plan compiler's flag the list may hold markers, so it is resolved.
  if (r.action->post_transforms_need_interpolation.value_or(true)) {
    resolved = *list;
    std::expected<void, Messages> done =
        std::unexpected(Messages{"template engine not available"});
    if (services.interpolate_transforms) {
      auto op = services.interpolate_transforms(resolved, a.run);
      done = co_await std::move(op);
    }
    if (!done) {
      append_errors(r, done.error());
      log_transform_errors(a, done.error());
      co_return;
    }
    list = &resolved;
  }
  // The run, unowned: the transforms end before it does.
  auto context = transforms::TransformContext{
      std::shared_ptr<const void>(std::shared_ptr<const void>(), &a.run), services.transforms,
      run_owner(a.run), client_owner(a.run)};
  auto op = transforms::run_transforms(r.value(), *list, context);
  auto out = co_await std::move(op);
  if (out) {
    r.set_data(std::move(*out));
  } else {
    append_errors(r, out.error());
    log_transform_errors(a, out.error());
  }
}

// The forwarder of the interface's `stream` block when it names this action; nothing otherwise.
boost::asio::awaitable<std::shared_ptr<StreamSink>> start_stream(const ActionRun& record,
                                                                 const RunContext& run) {
  const auto& services = *run.services;
  if (!services.start_stream_out || !run.interface || !run.interface->stream ||
      run.interface->stream->from != *record.name) {
    co_return nullptr;
  }
  const config::StreamOut& stream = *run.interface->stream;
  std::optional<std::vector<std::string>> channels;
  if (stream.channel) {
    channels.emplace();
    std::vector<std::string> keys;
    if (stream.channel->is_string()) {
      keys.emplace_back(stream.channel->get_string());
    } else if (const auto* list = stream.channel->if_array()) {
      for (const auto& key : *list)
        if (key.is_string()) keys.emplace_back(key.get_string());
    }
    for (auto& key : keys) {
      if (services.interpolate_text) {
        auto op = services.interpolate_text(key, "stream channel", run);
        auto resolved = co_await std::move(op);
        if (!resolved) continue;  // a key that does not resolve names no channel
        key = std::move(*resolved);
      }
      if (!key.empty()) channels->push_back(std::move(key));
    }
  }
  auto op = services.start_stream_out(stream, std::move(channels), realtime_organization(run),
                                      *record.name, services);
  co_return co_await std::move(op);
}

// The attempt's failure is told once, after its checks: what failed before them, then the texts
// of its failing tests and a failure of `only_new` (transforms tell their own).
boost::asio::awaitable<void> tail(Attempt& a, WallTime started) {
  std::optional<std::string> cause;
  if (a.record.failed()) cause = failure_cause(a.record);
  if (a.record.action->assert_) {
    auto op = post_assertions(a);
    const Messages failed_tests = co_await std::move(op);
    if (!failed_tests.empty()) add_cause(cause, joined_errors(failed_tests));
  }
  if (a.record.action->only_new) {
    const std::optional<std::string> before = a.record.error;
    auto op = apply_only_new(a);
    co_await std::move(op);
    if (a.record.error && a.record.error != before) add_cause(cause, *a.record.error);
  }
  if (cause) log_failed_attempt(a, *cause, started);
  if (a.record.action->post_transforms) {
    auto op = post_transforms(a);
    co_await std::move(op);
  }
}

}  // namespace

boost::asio::awaitable<void> finish_attempt(Attempt& attempt, WallTime started) {
  auto op = tail(attempt, started);
  co_await std::move(op);
}

boost::asio::awaitable<bool> take_request_input(Attempt& attempt, std::string_view input) {
  const auto& services = *attempt.run.services;
  const auto& run = attempt.run;
  if (input == kBodyQuery) {
    // The body-query path always ran the identity query over the request body.
    boost::json::value body = run.input && run.input->body ? *run.input->body : nullptr;
    auto out = services.run_jq ? services.run_jq(".", body)
                               : std::expected<boost::json::value, std::string>(std::move(body));
    attempt.record.set_data(out ? std::move(*out) : boost::json::value());
    co_return true;
  }
  if (!is_request_reference(input)) co_return false;
  boost::json::value value;
  if (services.resolve_references) {
    auto op = services.resolve_references(std::string(input), run);
    auto resolved = co_await std::move(op);
    if (resolved) value = std::move(*resolved);
  }
  attempt.record.set_data(std::move(value));
  co_return true;
}

std::optional<std::string_view> whole_reference_inner(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("a|") || !text.ends_with("|")) return std::nullopt;
  auto inner = text.substr(2, text.size() - 3);
  if (inner.find("a|") != std::string_view::npos) return std::nullopt;
  return inner;
}

bool is_request_reference(std::string_view text) {
  text = text::trim_ascii_whitespace(text);
  if (!text.starts_with("a|") || text.size() < 3) return false;
  auto rest = text.substr(2);
  if (rest.ends_with("|")) rest.remove_suffix(1);
  if (rest.empty() || rest.find("a|") != std::string_view::npos) return false;
  auto source = text::trim_ascii_whitespace(rest.substr(0, rest.find("::")));
  for (std::string_view s : {"ip", "body", "test", "params", "headers", "request", "raw_body"})
    if (source == s) return true;
  return false;
}

void emit_action_logs(const std::optional<config::LogList>& list) {
  if (!list || list->empty()) return;
  std::vector<log::LogMessageItem> items;
  items.reserve(list->size());
  for (const auto& m : *list) items.push_back({m.msg, m.level});
  log::emit_log_messages(items);
}

boost::asio::awaitable<ActionRun> execute_action(ActionRun record, const RunContext& caller,
                                                 std::uint32_t attempt_number) {
  const auto& services = *caller.services;
  // The span's name is only made where spans are recorded.
  std::string span_name;
  if (telemetry::tracer_installed()) span_name = *record.name + ":" + std::to_string(attempt_number);
  SpanGuard span(child_span(span_name, caller.trace));
  const RunUnderSpan under(caller, span.span());
  const RunContext& run = under.get();
  Attempt attempt{record, run, attempt_number, services.managed()};
  const WallTime started = wall_now();
  const config::Action& action = *record.action;

  if (record.errors && !record.errors->empty()) {
    // The failures of the action's settings say why: the event's own words do not.
    const std::string why = redact_credentials(joined_errors(*record.errors), run.input.get());
    CORVANE_ERROR(kTarget, "pre-assert did not pass, not performing action",
                  {"config", run.config_name()}, {"input", input_setting(record)},
                  {"name", std::string_view(*record.name)}, {"errors", std::string_view(why)});
    co_return record;
  }
  emit_action_logs(action.pre_log);

  std::string input(action.input ? templates::action_input_text(*action.input)
                                 : std::string_view());
  if (action.conditional_input) {
    auto choose = choose_input(*action.conditional_input, run);
    auto choice = co_await std::move(choose);
    if (!choice) {
      record.completed = true;
      record.error = "action: no conditional input condition matched";
      co_return record;
    }
    input = std::string(templates::action_input_text(*choice));
  }

  // A request value is taken as it is, unless fallbacks may stand in for it or filter steps
  // follow it (as for an action's result, below).
  const bool fallbacks_apply = action.input_fallbacks && !action_kind(action);
  const bool has_steps = !action_kind(action) && input_engine_marker(input).has_value();
  if (!action.code && !fallbacks_apply && !has_steps) {
    auto taking = take_request_input(attempt, input);
    if (co_await std::move(taking)) {
      auto finish = tail(attempt, started);
      co_await std::move(finish);
      co_return record;
    }
  }
  if (auto kind = action_kind(action)) {
    const auto& executor = services.executor(*kind);
    if (*kind == ActionKind::Command && services.run_mode == RunMode::Unset) {
      record.error = "run mode not initialized";
    } else if (*kind == ActionKind::Command && services.managed()) {
      record.error = "commands not supported in managed mode";
    } else if (executor) {
      auto starting = start_stream(record, run);
      attempt.stream = co_await std::move(starting);
      auto op = executor(attempt);
      co_await std::move(op);
      attempt.stream.reset();  // the last piece is in: the forwarder flushes and ends the stream
    } else {
      for (const auto& row : dispatch_table())
        if (row.kind == *kind)
          record.error = "action kind '" + std::string(row.field) + "' is not available";
    }
    auto finish = tail(attempt, started);
    co_await std::move(finish);
    co_return record;
  }
  if (input.starts_with("a|")) {
    auto op = resolve_input_reference(attempt, input);
    co_await std::move(op);
    auto finish = tail(attempt, started);
    co_await std::move(finish);
    co_return record;
  }
  CORVANE_ERROR(kTarget, "unsupported input", {"config", run.config_name()},
                {"input", input_setting(record)}, {"name", std::string_view(*record.name)});
  record.error = "Unsupported input";
  co_return record;
}

}  // namespace corvane::runners
