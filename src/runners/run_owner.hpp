#pragma once
// Whose share of the process-wide structures (request counters, cache keys, queues, slots) a run
// counts in: a managed run's organization, whatever its trigger named, and on a self-hosted node
// the node itself, which is then the only owner.

#include <string_view>

#include "core/owner.hpp"
#include "core/run_mode.hpp"

namespace corvane::runners {

struct RunContext;

// `organization` is the run's organization as its start fixed it (canonical UUID text in the
// managed modes). A managed run without one counts apart from every organization.
Owner run_owner(RunMode mode, std::string_view organization);
Owner run_owner(const RunContext& run);

}  // namespace corvane::runners
