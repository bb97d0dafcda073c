#include "program/connectors.hpp"

#include "agent/agent.hpp"
#include "deferred/services.hpp"

namespace corvane::program {

std::shared_ptr<runners::RunServices> make_run_services(RunMode mode) {
  auto services = deferred::deferred_run_services(mode);
  agent::install_agent(*services);
  return services;
}

}  // namespace corvane::program
