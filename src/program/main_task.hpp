#pragma once
// The main task, in two steps: what the process settles on its one thread before the runtime
// starts (every change of its environment among them), then the command on the runtime.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "program/run_command.hpp"

namespace corvane::program {

// Prepares the process environment (.env), installs the TLS policy, opens (or seals) the sealed
// bundle, chooses the run mode and settles the command (settle_command). Called before any thread
// starts: nothing changes the environment after it.
SettledCommand settle_process(std::vector<std::string> args);

// Runs the settled command.
boost::asio::awaitable<CommandResult> main_task(SettledCommand settled);

}  // namespace corvane::program
