#pragma once
// What this library adds to the runners' services: the lookup executor, the delay row, the
// stream forwarder and the durable run store (the process-wide slot, available once a pool is
// installed). `publish_mesh` stays as it is: the realtime hub fills it.

#include <memory>

#include "core/run_mode.hpp"
#include "runners/run_context.hpp"

namespace corvane::deferred {

void install_deferred_services(runners::RunServices& services);

// `runners::default_run_services` with the above installed: the services of every run mode.
std::shared_ptr<runners::RunServices> deferred_run_services(RunMode run_mode);

}  // namespace corvane::deferred
