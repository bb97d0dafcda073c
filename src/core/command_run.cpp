/*
 * Runs a program by spawning it with both output streams on pipes, then running three coroutines
 * side by side: one reader per stream and one waiting for the exit. They share a RunState, and the
 * run is over when all three have ended or the deadline cuts them off. A child not reaped by then
 * is killed with its group and reaped on a blocking call. Only after that is the outcome chosen:
 * deadline first, then overflow, then the exit status or signal.
 */
#include "core/command_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/run_blocking.hpp"
#include "core/timeout.hpp"

extern char** environ;

namespace corvane::core {

namespace asio = boost::asio;

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Owns both ends of a pipe; -1 marks an end that is not open or has been handed on, so each early
// return closes just what is still held.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of other programs the process starts; an inherited
    // write end would hold back end of file for the reader.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the
  // stream.
  int take_read() { return std::exchange(read, -1); }
};

// What the three waits of one run share.
struct RunState {
  pid_t pid = -1;
  std::size_t limit = 0;
  bool overflow = false;
  bool reaped = false;
  int status = 0;

  // A negative pid addresses the whole process group, whose id equals the child's pid because the
  // child was spawned as its leader.
  void kill_group() const { ::kill(-pid, SIGKILL); }
};

asio::awaitable<void> read_stream(Descriptor& stream, std::string& out, RunState& state) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto read = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, n] = co_await std::move(read);
    if (n > 0) {
      // Checked before appending, so the kept text never exceeds the limit; exactly `limit` bytes
      // are still accepted. With a limit of 100 and 90 bytes held, a read of 10 fits and a read of
      // 11 ends the run.
      if (out.size() + n > state.limit) {
        state.overflow = true;
        // Killing the group also ends the other waits: its write ends close and the child becomes
        // ready to reap.
        state.kill_group();
        co_return;
      }
      out.append(buffer.data(), n);
    }
    // End of file arrives here as an error, after any last bytes were stored. It comes only when
    // every write end is closed, which is why run_command closes its own copies after the spawn.
    if (error) co_return;
  }
}

bool try_reap(RunState& state) {
  int status = 0;
  const pid_t done = ::waitpid(state.pid, &status, WNOHANG);
  // WNOHANG returns 0 while the child still runs. ECHILD means there is no such child left to wait
  // for, so waiting again would be pointless.
  if (done == state.pid || (done < 0 && errno == ECHILD)) {
    state.reaped = true;
    state.status = status;
    return true;
  }
  return false;
}

// Waits for the child's exit on its pidfd; polls where the kernel has none.
asio::awaitable<void> wait_exit(Descriptor* process, RunState& state) {
  if (process) {
    auto wait = process->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    // A pidfd turns readable when the process exits, so the reap does not block. On an error, such
    // as cancellation, `reaped` stays false and run_command does the reaping.
    if (!error) try_reap(state);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!try_reap(state)) {
    timer.expires_after(std::chrono::milliseconds(5));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return;
  }
}

asio::awaitable<void> drive(Descriptor& out, Descriptor& err, Descriptor* process,
                            CommandResult& result, RunState& state) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, read_stream(out, result.output, state), asio::deferred),
      asio::co_spawn(executor, read_stream(err, result.errors, state), asio::deferred),
      asio::co_spawn(executor, wait_exit(process, state), asio::deferred));
  // Waits for all three, since the output may still hold unread bytes after the exit. A descendant
  // that keeps a pipe open therefore prolongs the run, up to the deadline.
  auto all = std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await std::move(all);
}

CommandFailure failure(CommandFailure::Kind kind, std::string message) {
  return CommandFailure{kind, std::move(message)};
}

}  // namespace

asio::awaitable<std::expected<CommandResult, CommandFailure>> run_command(CommandRequest request) {
  using Kind = CommandFailure::Kind;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    co_return std::unexpected(failure(Kind::Io, fmt::format("failed to open pipes for {}: {}",
                                                            request.program,
                                                            std::strerror(errno))));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made as descriptors 1 and 2 do not carry close-on-exec, so they survive into the
  // program while the originals close.
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so the deadline kills whatever it started too; default signals and an
  // empty mask whatever the calling thread blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group named after the child's own pid, which kill_group relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(request.program.data());
  for (auto& argument : request.arguments) argv.push_back(argument.data());
  // The list must end in a null pointer; the other entries point into `request`, which outlives
  // the spawn.
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The error number is the return value here, not errno.
  if (spawned != 0) {
    co_return std::unexpected(failure(
        Kind::NotStarted,
        fmt::format("failed to start {}: {}", request.program, std::strerror(spawned))));
  }
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));

  auto executor = co_await asio::this_coro::executor;
  Descriptor out_stream(executor, out.take_read());
  Descriptor err_stream(executor, err.take_read());
  std::optional<Descriptor> process;
  // The raw system call fails on kernels without pidfds; `process` then stays empty and wait_exit
  // polls every 5 ms.
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    process.emplace(executor, pidfd);
  }

  RunState state;
  state.pid = pid;
  state.limit = request.output_limit;
  CommandResult result;
  auto run = with_timeout(
      drive(out_stream, err_stream, process ? &*process : nullptr, result, state),
      request.deadline);
  auto finished = co_await std::move(run);
  // Until it is reaped the child keeps its pid, so the group id cannot have passed to another
  // process and the signal reaches the right one.
  if (!state.reaped) {
    state.kill_group();
    // This waitpid blocks until the child is gone, so it is kept off the coroutine's executor.
    auto reap = run_blocking([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    });
    auto status = co_await std::move(reap);
    if (status) state.status = *status;
  }
  if (!finished) {
    co_return std::unexpected(failure(
        Kind::TimedOut, fmt::format("{} did not finish within {} ms", request.program,
                                    request.deadline.count())));
  }
  if (state.overflow) {
    co_return std::unexpected(failure(
        Kind::OutputTooLarge,
        fmt::format("{} printed more than {} bytes", request.program, request.output_limit)));
  }
  // A status holds either an exit code or a signal; for a signal, exit_code keeps its default of
  // -1.
  if (WIFEXITED(state.status)) {
    result.exit_code = WEXITSTATUS(state.status);
  } else if (WIFSIGNALED(state.status)) {
    result.signal = WTERMSIG(state.status);
  }
  co_return result;
}

}  // namespace corvane::core
