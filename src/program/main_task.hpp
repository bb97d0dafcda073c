#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "program/run_command.hpp"

namespace corvane::program {

// Prepares the process environment (.env), chooses the run mode and runs the command.
boost::asio::awaitable<CommandResult> main_task(std::vector<std::string> args);

}  // namespace corvane::program
