#include "program/connectors.hpp"

#include "agent/agent.hpp"
#include "deferred/services.hpp"
#include "script/code_action.hpp"

namespace corvane::program {

std::shared_ptr<runners::RunServices> make_run_services(RunMode mode) {
  auto services = deferred::deferred_run_services(mode);
  agent::install_agent(*services);
  script::install_script_services(*services);
  return services;
}

}  // namespace corvane::program
