#include "program/connectors.hpp"

#include "agent/agent.hpp"

namespace corvane::program {

void install_connectors(runners::RunServices& services) { agent::install_agent(services); }

}  // namespace corvane::program
