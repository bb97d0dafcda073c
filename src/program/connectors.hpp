#pragma once
// The run services of `server` and `cli`: the action runner's, with the action kinds whose
// libraries sit above it (lookups and delays, the agent, the code action) installed, made in one place.

#include <memory>

#include "core/run_mode.hpp"
#include "runners/run_context.hpp"

namespace corvane::program {

std::shared_ptr<runners::RunServices> make_run_services(RunMode mode);

}  // namespace corvane::program
