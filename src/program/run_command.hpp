#pragma once
// The command dispatcher's entry, in two steps. Given the run mode and the process arguments
// (without the program name), settle_command parses the command line of that mode and settles
// what the chosen command reads of the environment, on the process's one thread before the
// runtime starts; run_command then runs the command on the runtime.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/node_environment.hpp"
#include "core/run_mode.hpp"
#include "program/command_line.hpp"

namespace corvane::program {

// The exit status a finished command asks for (0 after a normal run, 2 after a usage error), or
// an error that main reports as "Error: <message>" with exit status 1.
using CommandResult = std::expected<int, std::string>;

// A command settled before the runtime starts. For the commands that serve or run (`server`,
// `cli`, the managed and the other modes): the run mode stored, the egress policy installed, the
// `--dotenv` file loaded and, where the policy checks a run's connections, the node's
// environment withheld. Nothing changes the environment after this.
struct SettledCommand {
  RunMode mode = RunMode::Unset;       // the main task's
  RunMode effective = RunMode::Unset;  // what runs: server or cli for those commands, else `mode`
  std::optional<ParsedCommandLine> parsed;
  // "login", "logout", "whoami" or "runtime": a one-shot command, which settles nothing more.
  std::string one_shot;
  // The process ends with this and runs nothing (a usage error, a help text, a failed setting).
  std::optional<CommandResult> ended;
  std::optional<core::Withholding> withheld;
};

SettledCommand settle_command(RunMode mode, std::vector<std::string> args);

boost::asio::awaitable<CommandResult> run_command(SettledCommand command);

}  // namespace corvane::program
