/*
 * Fills the deferred entries of a run's service table, either on a table the caller holds or on a
 * fresh default one for the given mode.
 */
#include "deferred/services.hpp"

#include "deferred/delay.hpp"
#include "deferred/lookup.hpp"
#include "deferred/run_store.hpp"
#include "deferred/stream_out.hpp"
#include "runners/default_services.hpp"

namespace corvane::deferred {

void install_deferred_services(runners::RunServices& services) {
  services.run_lookup = &run_lookup;
  services.executor(runners::ActionKind::Delay) = &delay_kind;
  services.start_stream_out = &start_stream_out;
  // The slot is read at this call, so install the pool first.
  services.run_store = installed_run_store();
}

std::shared_ptr<runners::RunServices> deferred_run_services(RunMode run_mode) {
  auto services = runners::default_run_services(run_mode);
  install_deferred_services(*services);
  return services;
}

}  // namespace corvane::deferred
