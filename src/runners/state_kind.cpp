#include "runners/state_kind.hpp"

#include "runners/references.hpp"
#include "runners/run_owner.hpp"
#include "state/state_dispatch.hpp"

namespace corvane::runners {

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
  a.record.set_data(std::move(*outcome));
}

}  // namespace corvane::runners
