#pragma once
// Ending the process on a console interrupt: SIGINT or SIGTERM wakes a dedicated thread named
// "ctrl-c", which logs, winds the run mode down, optionally shuts trace export down and ends the
// process with status 0.

#include <chrono>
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

// Called by `main` before the runtime ends: a later signal no longer winds the process down (it
// ends on its own), and one being handled is waited for (it ends the process).
void end_ctrl_c_handling();

// How long the shut-down waits for the requests being answered.
inline constexpr std::chrono::seconds kRequestDrainBound{10};

// A step of the wind-down the "ctrl-c" thread runs before the process ends (the HTTP drain, the
// MQTT system's wind-down...). The steps run side by side, each on a thread of its own; a step
// that needs another done first does it itself. Each must bound its own wait.
void add_ctrl_c_wind_down(std::function<void()> step);

// Runs the wind-down steps added so far side by side and returns when every one has.
void run_wind_down_steps();

// The handler body: the first DEBUG event, the wind-down steps, the trace shut-down for the
// server variants, the second DEBUG event, exit 0.
[[noreturn]] void on_ctrl_c(CtrlCVariant variant);

}  // namespace corvane::program
