/*
 * Runs one state action of an attempt: resolve its arguments, execute it, note a newly added id,
 * store the outcome. The attempt's record receives either data or an error.
 */
#include "runners/state_kind.hpp"

#include "runners/references.hpp"
#include "runners/run_marks.hpp"
#include "runners/run_owner.hpp"
#include "state/state_dispatch.hpp"

namespace corvane::runners {

namespace {

// An id the run added to a `seen` set is noted where the run keeps its marks.
void note_new_seen_id(const RunContext& run, const config::StateAction& action,
                      const state::StateRouting& routing, const boost::json::object& outcome) {
  // Picked by position: index 4 must remain the StateSeen alternative of the variant.
  const auto* seen = std::get_if<4>(&action);
  if (!run.marks || !seen) return;
  const auto* was_new = outcome.if_contains("was_new");
  // An id that was already in the set was not added by this run, so it is not this run's to give
  // back.
  if (!was_new || !was_new->is_bool() || !was_new->get_bool()) return;
  run.marks->add({*seen, run.config_name(), run.organization.text, routing});
}

}  // namespace

boost::asio::awaitable<void> run_state_kind(Attempt& a) {
  auto resolve_op = resolve_state_arguments(*a.record.action->state, a.run);
  config::StateAction resolved = co_await std::move(resolve_op);
  state::StateRouting routing;
  routing.run_mode = a.run.services->run_mode;
  routing.owner = decided_run_owner(a.run);
  auto op = state::execute_state_action(resolved, a.run.config_name(), a.run.organization.text,
                                        routing);
  auto outcome = co_await std::move(op);
  if (!outcome) {
    a.record.error = std::move(outcome.error());
    co_return;
  }
  // Must come before the outcome is moved away below, and takes the resolved action, whose key and
  // id the release needs.
  note_new_seen_id(a.run, resolved, routing, *outcome);
  a.record.set_data(std::move(*outcome));
}

}  // namespace corvane::runners
