#pragma once
// The dispatch rows of local commands and state operations. A command runs without a shell unless
// the action names one: its `run` text is split into words first and every word's markers are
// resolved on their own, so request values never become syntax. With `shell`, the values are
// quoted for a POSIX shell before `<shell> -c <run>` starts.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

// Bytes kept of each of a command's output streams; past it the command is killed.
inline constexpr std::size_t kCommandOutputCap = 16 * 1024 * 1024;

boost::asio::awaitable<void> run_command_kind(Attempt& attempt);
boost::asio::awaitable<void> run_state_kind(Attempt& attempt);

}  // namespace corvane::runners
