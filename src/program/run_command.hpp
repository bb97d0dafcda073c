#pragma once
// The command dispatcher's entry: given the run mode and the process arguments (without the
// program name), parses the command line of that mode and runs the chosen command.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"

namespace corvane::program {

// The exit status a finished command asks for (0 after a normal run, 2 after a usage error), or
// an error that main reports as "Error: <message>" with exit status 1.
using CommandResult = std::expected<int, std::string>;

boost::asio::awaitable<CommandResult> run_command(RunMode mode, std::vector<std::string> args);

}  // namespace corvane::program
