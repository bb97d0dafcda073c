#pragma once
// The runner's services over this build's own libraries: the template engine for interpolation
// and references, jq, the state store for `only_new`, and the flow kinds. Connector kinds stay
// empty rows until their libraries are wired in.

#include <memory>

#include "runners/run_context.hpp"

namespace corvane::runners {

std::shared_ptr<RunServices> default_run_services(RunMode run_mode);

}  // namespace corvane::runners
