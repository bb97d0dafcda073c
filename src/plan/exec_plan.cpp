#include "plan/exec_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/writing/text.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "plan/compile_action.hpp"
#include "plan/markers.hpp"
#include "plan/road.hpp"
#include "plan/test_patterns.hpp"

namespace corvane::plan {
namespace {

using config::Action;
using config::Interface;

// Waits beyond this suspend the run, which only the general runner can do.
constexpr std::int64_t kInProcessWindowMs = 300000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

void apply_defaults(config::ActionList& actions, const config::StatusExpectation& expect) {
  for (auto& action : actions) {
    if (action.http && !action.http->expect_status) action.http->expect_status = expect;
    if (action.actions) apply_defaults(*action.actions, expect);
  }
}

const char* eligibility_refusal(const Interface& interface) {
  if (interface.disable_fastpath.value_or(false)) {
    return "interface opts out of the fast path (disable_fastpath)";
  }
  if (auto refusal = declared_refusal(interface, true)) return refusal->data();
  if (interface.actions.empty()) return "interface has no actions";
  return nullptr;
}

bool responders_possible(const Interface& interface) {
  for (const auto& a : interface.actions)
    if (a.response_on_error || a.response_on_success) return true;
  return false;
}

// Whether the plan ends in a plain query whose rows can be the answer as the database layer
// writes them.
bool ends_in_tail_query(const Interface& interface, const CompiledInterface& plan) {
  if (responders_possible(interface)) return false;
  if (plan.waves.empty() || plan.waves.back().size() != 1) return false;
  if (plan.waves.back().front() + 1 != plan.actions.size()) return false;
  const CompiledAction& last = plan.actions.back();
  if (last.hide_data_on_success || !std::holds_alternative<op::Database>(last.op)) return false;
  const config::Action& a = *last.raw;
  return !a.run_on_assertion && !a.run_when_failed && !a.depends_on && !a.assert_ &&
         !a.post_transforms && !a.retry && !a.only_new && !writes_own_logs(a) && a.query;
}

void compile_plan(Interface& interface) {
  if (interface.uses_raw_body == config::RawBodyUse::Unknown) {
    std::string text;
    text.reserve(128);
    const bool written = config::serialize_interface_to_json(interface, text).has_value();
    interface.uses_raw_body = !written || text.find("raw_body") != std::string::npos
                                  ? config::RawBodyUse::Yes
                                  : config::RawBodyUse::No;
  }
  apply_action_defaults(interface);
  if (!interface.actions.empty()) compile_expressions(interface.actions.edit());

  // The runs share the interface's own actions: none is copied.
  interface.shared_actions.clear();
  interface.shared_actions.reserve(interface.actions.size());
  const auto& actions = std::as_const(interface.actions);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    interface.shared_actions.push_back(actions.share(i));
  }

  if (interface.compiled || interface.fastpath_skip_reason) return;
  if (const char* reason = eligibility_refusal(interface)) {
    interface.fastpath_skip_reason = reason;
    return;
  }
  std::vector<CompiledAction> compiled;
  compiled.reserve(interface.actions.size());
  for (const auto& action : interface.shared_actions) {
    auto one = compile_action(action);
    if (!one) {
      interface.fastpath_skip_reason = std::move(one.error());
      return;
    }
    compiled.push_back(std::move(*one));
  }
  auto waves = dependency_waves(compiled);
  for (const auto& action : compiled) {
    const std::int64_t wait = worst_case_retry_wait_ms(*action.raw);
    if (wait > kInProcessWindowMs) {
      interface.fastpath_skip_reason = fmt::format(
          "action '{}': retry can wait up to {}s in total, which is past the 300s in-process "
          "window, so the run has to suspend between attempts — something only the interpreter "
          "can do",
          *action.name, wait / 1000);
      return;
    }
  }
  auto plan = std::make_shared<CompiledInterface>();
  plan->needs_envelope = plan_needs_envelope(compiled);
  std::unordered_set<std::string_view> names;
  bool known = waves.size() == 1;
  std::size_t calls = 0;
  for (const auto& action : compiled) {
    known = known && action.known && names.insert(*action.name).second;
    calls += action.known_call ? 1 : 0;
  }
  plan->known = known && calls <= 1;
  if (plan->known &&
      std::all_of(compiled.begin(), compiled.end(),
                  [](const CompiledAction& c) { return known_literal(c) && c.hide_metrics; })) {
    std::string body = R"({"data":{)";
    bool first = true;
    for (const auto& c : compiled) {
      append_known_entry(body, first, c, KnownEntry{0, 0, known_literal(c), {}, {}});
    }
    body += "}}";
    plan->known_body = std::move(body);
  }
  plan->actions = std::move(compiled);
  plan->waves = std::move(waves);
  plan->ends_in_query = ends_in_tail_query(interface, *plan);
  interface.compiled = std::move(plan);
}

void compile_interface(Interface& interface) {
  compile_plan(interface);
  settle_roads(interface);
}

}  // namespace

std::string_view op_name(const CompiledOp& op) {
  static constexpr std::string_view names[] = {"Assert", "Transforms", "Passthrough", "Database",
                                               "JsonOutput", "Http", "State", "EmitMetric",
                                               "Delay", "Input", "Lookup"};
  return names[op.index()];
}

void apply_action_defaults(Interface& interface) {
  if (interface.defaults && interface.defaults->expect_status) {
    if (!interface.actions.empty()) {
      apply_defaults(interface.actions.edit(), *interface.defaults->expect_status);
    }
  }
}

void compile_expressions(config::ActionList& actions) {
  for (auto& action : actions) {
    if (action.assert_ && action.assert_->tests) {
      for (auto& test : *action.assert_->tests) compile_test_patterns(test);
    }
    if (!action.post_transforms_need_interpolation) {
      action.post_transforms_need_interpolation = post_transforms_need_interpolation(action);
    }
    if (!action.needs_interpolation) {
      action.needs_interpolation = action_needs_interpolation(action);
    }
    if (action.actions) compile_expressions(*action.actions);
  }
}

std::int64_t worst_case_retry_wait_ms(const Action& action) {
  if (!action.retry || action.retry->attempts < 2) return 0;
  const config::Retry& retry = *action.retry;
  const std::int64_t waits = static_cast<std::int64_t>(retry.attempts) - 1;
  const std::int64_t base = retry.delay ? std::max<std::int64_t>(*retry.delay, 0) : 100;
  // No cap is the same as a cap at the largest wait there is.
  const std::int64_t cap = retry.max_delay && *retry.max_delay >= 0 ? *retry.max_delay : kMax;
  if (!retry.exponential_backoff.value_or(false)) return saturating_mul(waits, std::min(base, cap));
  std::int64_t total = 0;
  for (std::int64_t k = 1; k <= waits; ++k) {
    const std::int64_t factor = k >= 63 ? kMax : (std::int64_t{1} << k);
    const std::int64_t term = std::min(saturating_mul(base, factor), cap);
    // Once the terms stop growing every later wait is the same, so the rest is one product.
    if (term == 0 || term == cap) {
      return saturating_add(total, saturating_mul(term, waits - k + 1));
    }
    total = saturating_add(total, term);
  }
  return total;
}

bool plan_needs_envelope(const std::vector<CompiledAction>& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const CompiledAction& c) {
    const bool kind = std::holds_alternative<op::Database>(c.op) ||
                      std::holds_alternative<op::Http>(c.op) ||
                      std::holds_alternative<op::State>(c.op) ||
                      std::holds_alternative<op::EmitMetric>(c.op) ||
                      std::holds_alternative<op::Delay>(c.op) ||
                      std::holds_alternative<op::Lookup>(c.op);
    const Action& a = *c.raw;
    return kind || a.depends_on || a.run_when_failed || a.run_on_assertion || a.retry ||
           a.response_on_success || a.response_on_error;
  });
}

bool input_only_test(const boost::json::value& test) {
  static constexpr std::string_view kMembers[] = {
      "name", "description", "value", "pointer", "http_code_on_error", "success_message",
      "error_message", "hide_errors", "case_insensitive", "is_equal_to", "is_not_equal_to",
      "is_less_than", "is_less_than_or_equal_to", "is_greater_than",
      "is_greater_than_or_equal_to", "starts_with", "not_starts_with", "ends_with",
      "not_ends_with", "contains_text", "contains_number", "contains_upper", "contains_lower",
      "contains_special", "contains", "not_contains", "like", "ilike", "not_like", "not_ilike",
      "regex", "not_regex", "is_not_null", "is_not_empty", "is_null", "is_uuid", "is_array",
      "is_empty", "is_string", "is_number", "is_boolean", "is_object", "is_in", "not_in",
      "is_between", "data_type", "is_email", "is_url", "is_ip"};
  if (!test.is_object()) return false;
  for (const auto& member : test.get_object()) {
    if (member.value().is_null()) continue;
    if (std::find(std::begin(kMembers), std::end(kMembers), member.key()) == std::end(kMembers)) {
      return false;
    }
  }
  return true;
}

void mark_known(CompiledAction& compiled, const boost::json::value& written) {
  compiled.known = false;
  compiled.known_call = false;
  const Action& a = *compiled.raw;
  if (a.depends_on || a.run_when_succeeded || a.run_when_failed || a.run_on_assertion ||
      a.response_on_success || a.response_on_error || needs_interpolation(a) ||
      post_transforms_need_interpolation_flag(a) || writes_own_logs(a)) {
    return;
  }
  if (std::holds_alternative<op::Http>(compiled.op)) {
    if (a.assert_ || a.post_transforms || a.retry || !a.http) return;
    const config::HttpRequest& h = *a.http;
    if (h.pagination || h.stream.value_or(false) || h.idempotency || h.proxy_body.value_or(false) ||
        h.proxy_method.value_or(false) || h.proxy_query.value_or(false) || h.proxy_headers) {
      return;
    }
    compiled.known = true;
    compiled.known_call = true;
    return;
  }
  if (auto* output = std::get_if<op::JsonOutput>(&compiled.op)) {
    if (a.assert_ || a.post_transforms || !a.json_output) return;
    // As the action writes it: a text that reads as JSON is that value.
    const boost::json::value& v = *a.json_output;
    std::optional<boost::json::value> parsed;
    if (v.is_string()) {
      if (auto read = json::read_json(std::string_view(v.get_string()))) parsed = std::move(*read);
    }
    output->literal = std::make_shared<const boost::json::value>(parsed ? std::move(*parsed) : v);
    compiled.known = true;
    return;
  }
  if (!input_based(compiled) || compiled.input.source == CompiledInput::Source::Path) return;
  // The tests as the action's own JSON text holds them (the compiler wrote it already).
  if (a.assert_ && a.assert_->tests) {
    const auto* object = written.if_object();
    const auto* block = object ? object->if_contains("assert") : nullptr;
    const auto* tests = block && block->is_object() ? block->get_object().if_contains("tests")
                                                    : nullptr;
    if (tests == nullptr || !tests->is_array()) return;
    for (const auto& test : tests->get_array()) {
      if (!input_only_test(test)) return;
    }
  }
  if (auto* input = std::get_if<op::Input>(&compiled.op); input && a.post_transforms) {
    std::vector<CompiledTransform> steps;
    for (const auto& transform : *a.post_transforms) {
      auto step = compile_attribute_transform(transform);
      if (!step) return;
      steps.push_back(std::move(*step));
    }
    input->steps = std::move(steps);
  }
  compiled.known = true;
}

bool writes_own_logs(const Action& a) {
  return a.pre_log || a.post_log || a.error_log || a.success_log || a.retry_log;
}

bool input_based(const CompiledAction& action) {
  return std::holds_alternative<op::Assert>(action.op) ||
         std::holds_alternative<op::Transforms>(action.op) ||
         std::holds_alternative<op::Passthrough>(action.op) ||
         std::holds_alternative<op::Input>(action.op);
}

const boost::json::value* body_input(const CompiledInput& input, const boost::json::value* body) {
  if (body == nullptr) return nullptr;
  switch (input.source) {
    case CompiledInput::Source::Body: return body;
    case CompiledInput::Source::Data: {
      const auto* object = body->if_object();
      return object ? object->if_contains("data") : nullptr;
    }
    case CompiledInput::Source::Path: break;
  }
  return nullptr;
}

const boost::json::value* known_literal(const CompiledAction& action) {
  const auto* output = std::get_if<op::JsonOutput>(&action.op);
  return output ? output->literal.get() : nullptr;
}

const std::vector<CompiledTransform>& known_steps(const CompiledAction& action) {
  static const std::vector<CompiledTransform> none;
  if (const auto* transforms = std::get_if<op::Transforms>(&action.op)) return transforms->steps;
  if (const auto* input = std::get_if<op::Input>(&action.op)) return input->steps;
  return none;
}

void append_known_entry(std::string& out, bool& first, const CompiledAction& c,
                        const KnownEntry& entry) {
  static const boost::json::value null_value;
  const boost::json::value& data = entry.data ? *entry.data : null_value;
  const bool error = entry.error && !c.hide_errors;
  const bool timing = !c.hide_metrics;
  const bool empty = data.is_null() || (data.is_array() && data.get_array().empty()) ||
                     (data.is_object() && data.get_object().empty());
  bool shown = !c.hide_data_on_error || !entry.error;
  if (c.hide_data_on_success && !entry.error) shown = false;
  if (c.hide_data_on_empty && empty) shown = false;
  if (!error && !timing && !shown && !entry.message) return;
  if (!first) out += ',';
  first = false;
  json::append_quoted(out, *c.name);
  out += ":{";
  bool inner_first = true;
  const auto separate = [&] {
    if (!inner_first) out += ',';
    inner_first = false;
  };
  if (error) {
    separate();
    out += "\"error\":";
    json::append_quoted(out, *entry.error);
  }
  if (timing) {
    separate();
    out += "\"time.ms\":";
    out += std::to_string(entry.time_ms);
    out += ",\"time.start.ms\":";
    out += std::to_string(entry.start_ms);
  }
  if (shown) {
    separate();
    out += "\"data\":";
    json::append_text(out, data);
  }
  if (entry.message) {
    separate();
    out += "\"message\":";
    json::append_quoted(out, *entry.message);
  }
  out += '}';
}

std::vector<std::vector<std::size_t>> dependency_waves(const std::vector<CompiledAction>& actions) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < actions.size(); ++i) index[*actions[i].name] = i;
  std::vector<std::size_t> level(actions.size(), 0);
  std::size_t highest = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    for (const auto& dep : actions[i].deps) {
      std::optional<std::size_t> j;
      if (dep == "previous") {
        if (i > 0) j = i - 1;
      } else if (auto it = index.find(dep); it != index.end() && it->second < i) {
        j = it->second;
      }
      if (j) level[i] = std::max(level[i], level[*j] + 1);
    }
    highest = std::max(highest, level[i]);
  }
  std::vector<std::vector<std::size_t>> waves(actions.empty() ? 0 : highest + 1);
  for (std::size_t i = 0; i < actions.size(); ++i) waves[level[i]].push_back(i);
  return waves;
}

void compile_exec_plan(config::InterfaceMap& interfaces) {
  for (auto& [name, held] : interfaces) {
    if (!held) continue;
    if (held.use_count() != 1) {
      // A caller that shared the map before compiling it would race with running interfaces.
      std::fputs("compile_expressions must run before the interface Arc is shared\n", stderr);
      std::abort();
    }
    // The reader creates every interface mutable; sole ownership makes this write safe.
    compile_interface(const_cast<Interface&>(*held));
  }
}

}  // namespace corvane::plan
