#pragma once
// Ending the process on a console interrupt: SIGINT or SIGTERM wakes a dedicated thread named
// "ctrl-c", which logs, optionally shuts trace export down and ends the process with status 0.

#include <expected>
#include <functional>
#include <string>

namespace corvane::program {

enum class CtrlCVariant { Server, Cli, ManagedServer };

// The event target of a variant's two DEBUG events.
const char* ctrl_c_target(CtrlCVariant variant);

// Process-wide signal set-up at start-up: SIGPIPE is ignored so that a peer closing a socket or
// pipe gives a write error instead of ending the process.
void ignore_broken_pipes();

// Installs the handler once per process and starts the "ctrl-c" thread. Errors carry the text
// "Error setting Ctrl-C handler: " and the system's error.
std::expected<void, std::string> install_ctrl_c_handler(CtrlCVariant variant);

// A step the "ctrl-c" thread runs before the process ends (the MQTT system's wind-down); the
// last one set stays. It must bound its own wait.
void set_ctrl_c_wind_down(std::function<void()> step);

// The handler body: the wind-down step, both DEBUG events, the trace shut-down for the server variants, exit 0.
[[noreturn]] void on_ctrl_c(CtrlCVariant variant);

}  // namespace corvane::program
