#pragma once
// The action kinds whose libraries sit above the action runner (they run interfaces themselves),
// installed into the run services of `server` and `cli` in one place.

#include "runners/run_context.hpp"

namespace corvane::program {

void install_connectors(runners::RunServices& services);

}  // namespace corvane::program
