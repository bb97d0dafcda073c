#include "runners/run_owner.hpp"

#include "core/organization_owner.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

Owner run_owner(RunMode mode, std::string_view organization) {
  if (!is_managed_run_mode(mode)) return Owner::node();
  return organization_owner(organization);
}

Owner run_owner(const RunContext& run) {
  return run_owner(run.services ? run.services->run_mode : RunMode::Server, run.organization_id);
}

}  // namespace corvane::runners
