#include "runners/run_owner.hpp"

#include "core/uuid.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

Owner run_owner(RunMode mode, std::string_view organization) {
  if (!is_managed_run_mode(mode)) return Owner::node();
  if (auto uuid = parse_uuid(organization)) return Owner::organization(*uuid);
  return Owner::anonymous("");
}

Owner run_owner(const RunContext& run) {
  return run_owner(run.services ? run.services->run_mode : RunMode::Server, run.organization_id);
}

}  // namespace corvane::runners
