#pragma once
// The execution plan of an interface: what the fast path of the interface runner executes. Each
// configured action is reduced once, when the configuration is loaded, to one operation kind, and
// the actions are grouped into waves by their dependencies. An interface that cannot run on the
// fast path gets no plan and records, in one sentence, why not.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/types/action.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/interface.hpp"
#include "plan/attribute_transforms.hpp"

namespace corvane::plan {

namespace op {
// An input-based action that asserts its input.
struct Assert {
  // The action's own `assert`, shared with it.
  std::shared_ptr<const config::Assert> block;
};
// An input-based action whose post-transforms are all attribute operations.
struct Transforms {
  std::vector<CompiledTransform> steps;
  // Whether the steps make every marker's value of the transforms themselves: their only markers
  // are added identifiers and clocks.
  bool makes_its_markers = false;
};
// An input-based action that hands its input on unchanged.
struct Passthrough {};
// The kinds the fast path runs from the shared action itself.
template <int Kind>
struct WithAction {
  std::shared_ptr<const config::Action> action;
};
using Database = WithAction<0>;
struct JsonOutput {
  std::shared_ptr<const config::Action> action;
  // The data the action writes, where it is known (CompiledAction::known).
  std::shared_ptr<const boost::json::value> literal;
};
using Http = WithAction<2>;
using State = WithAction<3>;
using EmitMetric = WithAction<4>;
using Delay = WithAction<5>;
// An input-based action that both asserts and reshapes its input, or whose transforms are not
// all attribute operations.
struct Input {
  std::shared_ptr<const config::Action> action;
  // Its transforms compiled, where it is known (CompiledAction::known).
  std::vector<CompiledTransform> steps;
};
using Lookup = WithAction<7>;
}  // namespace op

using CompiledOp = std::variant<op::Assert, op::Transforms, op::Passthrough, op::Database,
                                op::JsonOutput, op::Http, op::State, op::EmitMetric, op::Delay,
                                op::Input, op::Lookup>;

// The variant's name as logs show it ("Assert", "Http", ...).
std::string_view op_name(const CompiledOp& op);

// Where an input-based action takes its data from: the request's data (`a|body::data|`), the
// whole request body (`a|body|`), or another reference, kept with "\|" turned into "|".
struct CompiledInput {
  enum class Source : std::uint8_t { Data, Body, Path } source = Source::Data;
  std::string reference;  // for Path only
  bool operator==(const CompiledInput&) const = default;
};

struct CompiledAction {
  std::shared_ptr<const std::string> name;
  CompiledOp op;
  std::shared_ptr<const config::Action> raw;
  CompiledInput input;
  // run_when_succeeded, then run_when_failed, then depends_on, as written.
  std::vector<std::string> deps;
  bool hide_data_on_success = false;
  bool hide_data_on_error = false;
  bool hide_data_on_empty = false;
  bool hide_errors = false;
  bool hide_metrics = false;
  // Set when a run of the action follows from the plan and the request body alone, or from one
  // outside call: a `json_output` without markers, checks or transforms; an input-based action
  // on the body or its `data` whose checks read nothing but that input and whose transforms are
  // attribute operations; or an HTTP action (`known_call`) with no check, transform, retry,
  // pages, stream, idempotency key or part of the request passed on. No gate, responder or
  // marker (see CompiledInterface::known).
  bool known = false;
  bool known_call = false;
};

// Whether the action works on its input: a check, transforms, a passthrough or a plain input.
bool input_based(const CompiledAction& action);
// Whether the action writes log entries of its own (`pre_log`, `error_log`...), which only a
// visit through the retry wrapper writes: the roads that answer without one leave it to that.
bool writes_own_logs(const config::Action& action);
// The value an input read from the request body takes: the body, or its `data` member; none
// when the body lacks it (or for an input given by a path, which the runner resolves).
const boost::json::value* body_input(const CompiledInput& input, const boost::json::value* body);

// The data a known `json_output` writes (see op::JsonOutput), or none.
const boost::json::value* known_literal(const CompiledAction& action);
// The compiled transforms a known input-based action applies, in order (none for one that
// reshapes nothing).
const std::vector<CompiledTransform>& known_steps(const CompiledAction& action);

}  // namespace corvane::plan

namespace corvane::config {

// Immutable once built and shared by every run of the interface.
struct CompiledInterface {
  std::vector<plan::CompiledAction> actions;
  // Wave k: the indexes, ascending, of the actions whose dependency level is k.
  std::vector<std::vector<std::size_t>> waves;
  // Whether a run has to keep the per-action result envelope.
  bool needs_envelope = false;
  // Every action is known, all in one wave, each under a name of its own, at most one of them
  // an outside call: a run's answer follows from the plan, the request body and that call,
  // without the action runner's records (runners/known_answer.cpp).
  bool known = false;
  // The answer of a known plan whose actions are all literals with their timing hidden: the same
  // text for every run.
  std::optional<std::string> known_body;
  // The last action, alone in the last wave, is a plain database query whose rows can be the
  // answer as the database layer writes them (the fast path's database tail).
  bool ends_in_query = false;
};

}  // namespace corvane::config

namespace corvane::plan {

using config::CompiledInterface;

// Prepares every interface of a freshly read configuration (raw-body flag, action defaults,
// compiled assertion patterns, marker flags, shared action copies) and compiles each that can run
// on the fast path into its plan; every other one gets its `fastpath_skip_reason`. Each interface
// must be held by the map alone: the pass writes to it before it is shared.
void compile_exec_plan(config::InterfaceMap& interfaces);

// Hands the interface's default `expect_status` to every HTTP action, nested ones included, that
// has none of its own.
void apply_action_defaults(config::Interface& interface);

// Fills the compiled assertion patterns and the marker flags of every action, nested ones
// included, where they are still unset.
void compile_expressions(config::ActionList& actions);

// The longest the action's retries can wait in total, in milliseconds (saturating).
std::int64_t worst_case_retry_wait_ms(const config::Action& action);

// Whether a run of these compiled actions needs the per-action result envelope.
bool plan_needs_envelope(const std::vector<CompiledAction>& actions);

// Whether a test (as its JSON text holds it) only checks its input by what it holds itself: no
// other action, no key, signature, token or schema to fetch, no clock, no stored value (the
// action's markers are judged apart).
bool input_only_test(const boost::json::value& test);

// Fills `known` and `known_call` of a compiled action (see CompiledAction::known), with the
// literal or the compiled steps its op keeps for it; `written` is the action as its JSON text
// holds it.
void mark_known(CompiledAction& action, const boost::json::value& written);

// What one action of a known run gives its member of the envelope.
struct KnownEntry {
  std::uint64_t time_ms = 0;
  std::uint64_t start_ms = 0;
  const boost::json::value* data = nullptr;  // none: null
  std::optional<std::string_view> message;
  std::optional<std::string_view> error;
};

// One member of a known run's envelope as the action runner writes an action's: its error
// unless hidden, its timing unless hidden, its data unless hidden, its message; nothing at all
// when nothing is shown. `first`: no member was written before.
void append_known_entry(std::string& out, bool& first, const CompiledAction& action,
                        const KnownEntry& entry);

// The dependency waves of the compiled actions: only names of earlier actions count ("previous"
// is the action before), so the levels cannot form a cycle.
std::vector<std::vector<std::size_t>> dependency_waves(const std::vector<CompiledAction>& actions);

}  // namespace corvane::plan
