#include "plan/compile_action.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "config/writing/text.hpp"
#include "core/duration_text.hpp"
#include "core/marker_text.hpp"
#include "templates/reference_text.hpp"

namespace corvane::plan {
namespace {

using config::Action;

// The longest wait the fast path may hold a run for; a longer one suspends the run.
constexpr std::uint64_t kMaxDelayMs = 300000;

constexpr std::array<std::string_view, 15> kCommonFields{
    "name", "retry", "assert", "depends_on", "run_when_succeeded", "run_when_failed",
    "run_on_assertion", "post_transforms", "hide_data_on_success", "hide_data_on_error",
    "hide_data_on_empty", "hide_errors", "hide_metrics", "response_on_success",
    "response_on_error"};

enum class Kind { Database, JsonOutput, Http, State, EmitMetric, Delay, Lookup, InputBased };

std::vector<std::string_view> allowed_fields(Kind kind) {
  switch (kind) {
    case Kind::Database: return {"database", "query", "params", "document_operation"};
    case Kind::JsonOutput: return {"json_output"};
    case Kind::Http: return {"http"};
    case Kind::State: return {"state"};
    case Kind::EmitMetric: return {"emit_metric"};
    case Kind::Delay: return {"delay"};
    case Kind::Lookup:
      return {"lookup", "actions", "item_timeout", "lookup_concurrency", "lookup_partition",
              "lookup_inherit", "lookup_inherit_jq"};
    case Kind::InputBased: return {"input"};
  }
  return {};
}

Kind kind_of(const Action& a) {
  if (a.database) return Kind::Database;
  if (a.json_output) return Kind::JsonOutput;
  if (a.http) return Kind::Http;
  if (a.state) return Kind::State;
  if (a.emit_metric) return Kind::EmitMetric;
  if (a.delay) return Kind::Delay;
  if (a.lookup) return Kind::Lookup;
  return Kind::InputBased;
}

const std::vector<std::string>& condition_names(const config::RunCondition& c) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&c)) return *list;
  return std::get<config::RunOnConfig>(c).actions;
}

// Every text of a JSON value at any depth (member names excluded), first one containing "->".
const boost::json::string* first_transform_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return v.get_string().find("->") != boost::json::string::npos ? &v.get_string() : nullptr;
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto* hit = first_transform_text(e)) return hit;
      }
      return nullptr;
    case boost::json::kind::object:
      for (const auto& m : v.get_object()) {
        if (auto* hit = first_transform_text(m.value())) return hit;
      }
      return nullptr;
    default: return nullptr;
  }
}

using Refusal = std::unexpected<std::string>;

template <class... Args>
Refusal refuse(std::string_view name, fmt::format_string<Args...> what, Args&&... args) {
  return Refusal("action '" + std::string(name) + "': " +
                 fmt::format(what, std::forward<Args>(args)...));
}

// The delay of a delay action must be a literal the fast path can wait out in process.
std::optional<Refusal> check_delay(std::string_view name, const boost::json::value& delay) {
  constexpr std::string_view too_long =
      "a delay longer than 300s suspends the run, which the compiled path cannot do";
  switch (delay.kind()) {
    case boost::json::kind::int64:
      if (delay.get_int64() < 0) {
        return refuse(name, "delay is not a whole number of milliseconds");
      }
      if (static_cast<std::uint64_t>(delay.get_int64()) > kMaxDelayMs) {
        return refuse(name, "{}", too_long);
      }
      return std::nullopt;
    case boost::json::kind::uint64:
      if (delay.get_uint64() > kMaxDelayMs) return refuse(name, "{}", too_long);
      return std::nullopt;
    case boost::json::kind::double_:
      return refuse(name, "delay is not a whole number of milliseconds");
    case boost::json::kind::string: {
      const std::string_view text = delay.get_string();
      const auto parsed = parse_duration(text, delay_durations);
      if (!parsed) {
        return refuse(name, "delay '{}' is not a literal duration, so it may suspend the run",
                      text);
      }
      if (*parsed > TextDuration{kMaxDelayMs / 1000, 0}) return refuse(name, "{}", too_long);
      return std::nullopt;
    }
    default: return refuse(name, "delay must be a duration string or milliseconds");
  }
}

// The op of an action that only takes its input, by whether it asserts or reshapes it.
CompiledOp input_based_op(const Action& a, const std::shared_ptr<const Action>& shared) {
  if (a.assert_ && a.post_transforms) return op::Input{shared, {}};
  if (a.assert_) return op::Assert{std::shared_ptr<const config::Assert>(shared, &*a.assert_)};
  if (!a.post_transforms) return op::Passthrough{};
  op::Transforms compiled;
  compiled.makes_its_markers = true;
  for (const auto& transform : *a.post_transforms) {
    auto step = compile_attribute_transform(transform);
    // A transform the fast path cannot apply is left to the transform executor, not refused.
    if (!step) return op::Input{shared, {}};
    compiled.steps.push_back(std::move(*step));
    compiled.makes_its_markers = compiled.makes_its_markers && only_made_markers(transform);
  }
  return compiled;
}

}  // namespace

std::optional<std::string> pure_marker_reference(std::string_view input) {
  // The runners read the same text the same way, so a compiled input takes what they would.
  auto reference = templates::input_marker_reference(input);
  if (!reference) return std::nullopt;
  return std::string(*reference);
}

std::expected<CompiledAction, std::string> compile_action(std::shared_ptr<const Action> shared) {
  const Action& action = *shared;
  if (!action.name) return Refusal("action: missing name");
  const std::string& name = *action.name;

  std::vector<std::string> deps;
  if (action.run_when_succeeded) {
    if (const auto* config = std::get_if<config::RunOnConfig>(&*action.run_when_succeeded)) {
      const std::size_t n = config->actions.size();
      const std::uint64_t m = config->at_least ? *config->at_least : n;
      if (m < 1 || m > n) {
        return refuse(name, "run_when_succeeded `at_least` ({}) is invalid for {} action(s)", m, n);
      }
    }
  }
  for (const auto* condition :
       {&action.run_when_succeeded, &action.run_when_failed, &action.depends_on}) {
    if (!*condition) continue;
    const auto& names = condition_names(**condition);
    deps.insert(deps.end(), names.begin(), names.end());
  }

  const Kind kind = kind_of(action);
  CompiledInput input;
  if (kind == Kind::Database) {
    if (!action.query && !action.document_operation) {
      return refuse(name, "database action has neither a query nor a document_operation");
    }
    // Run-time markers of a query become bound parameters in the database layer, as they do for
    // the action runner.
  } else if (kind == Kind::InputBased) {
    if (action.ws_publish) return refuse(name, "uses unsupported field 'ws_publish'");
    if (action.mqtt_publish) return refuse(name, "uses unsupported field 'mqtt_publish'");
    if (!action.input) return refuse(name, "input is missing");
    const auto reference = pure_marker_reference(*action.input);
    if (!reference) return refuse(name, "input '{}' is not a single pure marker", *action.input);
    if (*reference == "body") {
      input.source = CompiledInput::Source::Body;
    } else if (*reference == "body::data") {
      input.source = CompiledInput::Source::Data;
    } else if (reference->find("->") != std::string::npos) {
      return refuse(name,
                    "input '{}' applies a transform, which the compiled resolver does not evaluate",
                    *action.input);
    } else {
      input.source = CompiledInput::Source::Path;
      input.reference = text::unescape_pipes(*reference);
    }
  }

  const boost::json::value written = config::to_json_value(action);
  if (!written.is_object()) return refuse(name, "could not introspect");
  const auto allowed = allowed_fields(kind);
  for (const auto& member : written.get_object()) {
    if (member.value().is_null()) continue;
    const std::string_view field = member.key();
    const auto listed = [field](const auto& list) {
      return std::find(list.begin(), list.end(), field) != list.end();
    };
    if (!listed(kCommonFields) && !listed(allowed)) {
      return refuse(name, "uses unsupported field '{}'", field);
    }
  }

  if (kind == Kind::State) {
    const boost::json::value state = config::to_json_value(*action.state);
    if (const auto* text = first_transform_text(state)) {
      return refuse(name,
                    "state field '{}' applies a transform, which the compiled resolver does not "
                    "evaluate",
                    std::string_view(*text));
    }
  }
  if (kind == Kind::Delay) {
    if (auto refusal = check_delay(name, *action.delay)) return std::move(*refusal);
  }

  CompiledAction out;
  out.name = std::make_shared<const std::string>(name);
  switch (kind) {
    case Kind::Database: out.op = op::Database{shared}; break;
    case Kind::JsonOutput: out.op = op::JsonOutput{shared, nullptr}; break;
    case Kind::Http: out.op = op::Http{shared}; break;
    case Kind::State: out.op = op::State{shared}; break;
    case Kind::EmitMetric: out.op = op::EmitMetric{shared}; break;
    case Kind::Delay: out.op = op::Delay{shared}; break;
    case Kind::Lookup: out.op = op::Lookup{shared}; break;
    case Kind::InputBased: out.op = input_based_op(action, shared); break;
  }
  out.raw = std::move(shared);
  out.input = std::move(input);
  out.deps = std::move(deps);
  out.hide_data_on_success = action.hide_data_on_success.value_or(false);
  out.hide_data_on_error = action.hide_data_on_error.value_or(false);
  out.hide_data_on_empty = action.hide_data_on_empty.value_or(false);
  out.hide_errors = action.hide_errors.value_or(false);
  out.hide_metrics = action.hide_metrics.value_or(false);
  mark_known(out, written);
  return out;
}

}  // namespace corvane::plan
