#pragma once
// Child processes on the runtime: a program started directly (no shell), its standard output and
// standard error read through pipes while it runs, its exit awaited through a pidfd, so no thread
// waits. The child runs in a process group of its own with standard input from /dev/null; when
// the wait ends early (deadline, output beyond the cap, cancellation of the awaiting operation)
// the whole group is killed and the child reaped.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::process {

struct ChildOptions {
  // argv[0] is the program: looked up on PATH when it holds no "/".
  std::vector<std::string> argv;
  // Bytes kept of each stream; past it the group is killed and the run fails.
  std::size_t output_cap = 16 * 1024 * 1024;
  // How long the child may run; none: until it ends or the awaiting operation is cancelled.
  std::optional<std::chrono::milliseconds> deadline;
  // The child's whole environment ("NAME=value"); none: the process's own.
  std::optional<std::vector<std::string>> environment;
};

struct ChildExit {
  // The exit status, or 128 plus the signal number for a child ended by a signal.
  int exit_code = 0;
  std::string out;
  std::string err;
};

struct ChildFailure {
  enum class Kind { Start, Wait, Deadline, OutputCap };
  Kind kind = Kind::Start;
  std::string message;          // "No such file or directory (os error 2)", ...
  std::optional<int> os_error;  // the errno of a start or wait failure
};

boost::asio::awaitable<std::expected<ChildExit, ChildFailure>> run_child(ChildOptions options);

// A child whose standard input and standard output are pipes the caller drives (standard error
// goes to /dev/null), in a process group of its own. Dropping the handle kills the group and
// reaps the child on a thread of its own: nothing ever waits for its exit.
class PipedChild {
 public:
  PipedChild(int pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  ~PipedChild();

  // The write end of its standard input and the read end of its standard output (close-on-exec);
  // the caller owns what it takes.
  int take_input();
  int take_output();
  int pid() const { return pid_; }

 private:
  void end();
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Starts argv (and environment) of `options` with piped standard input and output; the deadline
// and output cap are the caller's to apply.
std::expected<PipedChild, ChildFailure> start_piped_child(const ChildOptions& options);

// Waits at most `bound` until every child killed so far has been reaped; false when some are
// still waited for. The shut-down calls it so that the children of the runs it cut are gone
// before the process ends.
bool wait_for_reaped(std::chrono::milliseconds bound);

}  // namespace corvane::process
