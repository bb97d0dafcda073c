#pragma once
// Running an outside program to its end as a coroutine: no input, standard output and standard
// error captured, a deadline on the whole run and a cap on what each stream may print. The child
// runs in its own process group, which is killed when the deadline passes or a stream overflows,
// so no program the process starts can hang a task or fill its memory.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::core {

struct CommandRequest {
  // Looked up on PATH when it holds no "/".
  std::string program;
  std::vector<std::string> arguments;
  std::chrono::milliseconds deadline{std::chrono::seconds(10)};
  // The most bytes kept of each stream; a stream that prints more ends the run.
  std::size_t output_limit = std::size_t{1} << 20;
};

struct CommandResult {
  // The exit status when the program exited; -1 when a signal ended it.
  int exit_code = -1;
  std::optional<int> signal;
  std::string output;  // standard output
  std::string errors;  // standard error

  bool succeeded() const { return !signal && exit_code == 0; }
};

struct CommandFailure {
  enum class Kind { NotStarted, TimedOut, OutputTooLarge, Io };
  Kind kind;
  std::string message;
};

// Starts the program and waits for it. A program that cannot be started, outlives the deadline
// or prints more than the limit is a failure (and is killed); any exit status is a result.
boost::asio::awaitable<std::expected<CommandResult, CommandFailure>> run_command(
    CommandRequest request);

}  // namespace corvane::core
