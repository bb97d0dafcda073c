#pragma once
// The start-up self-check of each run mode: every seam that the mode's start-up must fill (the
// process-wide slots of the libraries, the run services of the action runner, the servers'
// options) is looked at once, before the mode serves or runs. It logs DEBUG "start-up
// self-check: every seam is filled" with the number checked, or ERROR "start-up self-check: seams
// left empty" naming each empty one; start-up goes on either way.

#include <string>
#include <vector>

#include "core/run_mode.hpp"

namespace corvane::http_server {
struct ServerOptions;
}
namespace corvane::managed_api {
struct ManagedServerOptions;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::program {

// Logs, as the start-up self-check, the empty seams among those the run mode needs; `server` and
// `managed` are the options of the mode's server (none for `cli`).
void report_empty_seams(RunMode mode, const runners::RunServices& services,
                        const http_server::ServerOptions* server,
                        const managed_api::ManagedServerOptions* managed = nullptr);

}  // namespace corvane::program
