#pragma once
// The dispatch row of local commands. A command's `run` text is a shell command line, run as
// `<shell> -c <run>` by the shell the action names or by /bin/sh; every substituted value is quoted
// for a POSIX shell first, so request values never become syntax.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

// Bytes kept of each of a command's output streams; past it the command is killed.
inline constexpr std::size_t kCommandOutputCap = 16 * 1024 * 1024;

boost::asio::awaitable<void> run_command_kind(Attempt& attempt);

}  // namespace corvane::runners
