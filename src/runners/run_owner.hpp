#pragma once
// Whose share of the process-wide structures (request counters, cache keys, queues, slots) a run
// counts in: a managed run's organization, whatever its trigger named, and on a self-hosted node
// the node itself, which is then the only owner.

#include <optional>

#include "core/owner.hpp"
#include "core/run_mode.hpp"
#include "core/uuid.hpp"

namespace corvane::runners {

struct RunContext;

// `organization` is the run's organization as its set-up decided it. A managed run without one
// counts apart from every organization.
Owner run_owner(RunMode mode, const std::optional<Uuid>& organization);
Owner run_owner(const RunContext& run);

// The run's client within its owner (Owner::client_of): the network (core::client_network) of the
// address the network policy read from the request ("" for a run without one, such as a
// scheduled run).
Owner client_owner(const RunContext& run);

// The run's owner where its set-up decided an organization's UUID; none where the run names no
// organization, and the store it calls then keys the call by the text it is given.
std::optional<Owner> decided_run_owner(const RunContext& run);

}  // namespace corvane::runners
