/*
 * Derives a run's owner from its mode and its decided organization. The functions that take a
 * whole run end in the first overload, so what is keyed by their results agrees.
 */
#include "runners/run_owner.hpp"

#include "core/client_network.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

Owner run_owner(RunMode mode, const std::optional<Uuid>& organization) {
  if (!is_managed_run_mode(mode)) return Owner::node();
  // The same owner `organization_owner` gives the organization's text, without reading it again.
  if (organization) return Owner::organization(*organization);
  return Owner::anonymous("");
}

Owner run_owner(const RunContext& run) {
  return run_owner(run.services ? run.services->run_mode : RunMode::Server, run.organization.uuid);
}

Owner client_owner(const RunContext& run) {
  const bool known = run.input && run.input->ip;
  return Owner::client_of(run_owner(run),
                          known ? core::client_network(run.input->ip->client) : std::string());
}

// The UUID only decides whether there is an answer: outside the managed modes a run with one still
// gets the node.
std::optional<Owner> decided_run_owner(const RunContext& run) {
  if (!run.organization.uuid) return std::nullopt;
  return run_owner(run);
}

}  // namespace corvane::runners
