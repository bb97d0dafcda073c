#pragma once
// How long connecting a database entry may take.

#include <chrono>
#include <string_view>

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::databases {

// The shortest time-out of the configuration's actions that name the entry `name` (the actions
// of lookups included): no action waits longer for the connection than for anything else, and a
// connect made before any action runs (the start-up pass, a managed run's connect step) waits no
// longer than the first action that needs it would. An action's default time-out when none
// names it.
std::chrono::milliseconds entry_connect_limit(const config::IntegrationConfig& configuration,
                                              std::string_view name);

}  // namespace corvane::databases
