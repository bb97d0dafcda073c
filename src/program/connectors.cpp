#include "program/connectors.hpp"

#include "agent/agent.hpp"
#include "deferred/services.hpp"
#include "program/arguments.hpp"
#include "script/code_action.hpp"

namespace corvane::program {

std::shared_ptr<runners::RunServices> make_run_services(RunMode mode) {
  auto services = deferred::deferred_run_services(mode);
  agent::install_agent(*services);
  script::install_script_services(*services);
  // Outside the managed mode a run carries no organization of its own: it acts for the
  // logged-in account's, when one is known.
  if (const Arguments* arguments = stored_arguments();
      arguments && arguments->organization && !is_managed_server(mode)) {
    services->default_org_id = arguments->organization;
  }
  return services;
}

}  // namespace corvane::program
