/*
 * Starts child processes in process groups of their own and sees to it that they are reaped. One
 * way in runs a command to its end: it reads both output pipes while waiting for the exit, under a
 * size cap and an optional deadline. The other hands back a running child with pipes to its input
 * and output, which the returned object owns. Both kill an abandoned child's group and reap it,
 * usually on a detached thread; a shared counter of such children lets a caller wait until they
 * are gone.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/join_all.hpp"
#include "core/run_blocking.hpp"
#include "core/timeout.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace corvane::process {

namespace {

namespace asio = boost::asio;

using Fd = core::UniqueFd;

// The children killed whose reaper threads have not reaped them yet, for `wait_for_reaped`.
struct Reaping {
  // Guards pending; settled is signalled after each decrease.
  std::mutex mutex;
  std::condition_variable settled;
  std::size_t pending = 0;
};

Reaping& reaping() {
  // Never destroyed: a reaper thread may finish while the process's statics are destroyed.
  static auto* state = new Reaping();
  return *state;
}

void reap(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait, so EINTR tries again; any other error ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Until the child is reaped, leaving the scope kills its whole group and reaps it on a thread of
// its own (the kill makes that wait short), so no child outlives an abandoned run as a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  auto& state = reaping();
  {
    std::lock_guard lock(state.mutex);
    // Counted before the thread starts, so that wait_for_reaped cannot see zero while this child
    // is still to be reaped.
    ++state.pending;
  }
  const auto reaped = [&state] {
    std::lock_guard lock(state.mutex);
    --state.pending;
    state.settled.notify_all();
  };
  // The std::thread constructor throws when the system refuses a thread. This is reached from
  // destructors, where an escaping exception would end the process.
  try {
    std::thread([pid, reaped] {
      reap(pid);
      reaped();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the killed child is reaped here, which the kill keeps short.
    reap(pid);
    reaped();
  }
}

// Acts on every way out of the owning scope, including an exception or the destruction of a
// suspended coroutine. Setting reaped turns it off; a pid of -1 means no child.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  ~ChildGuard() {
    if (pid > 0 && !reaped) kill_and_reap(pid);
  }
};

// Follows the shell convention for signals: a child killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

ChildFailure failure(ChildFailure::Kind kind, int code) {
  return ChildFailure{kind, files::os_error_text(code), code};
}

// Spawns the child with the given descriptors as its standard input, output and error (-1:
// /dev/null), default signal dispositions and an empty signal mask, in a new process group.
std::expected<pid_t, int> spawn(const ChildOptions& options, int in_r, int out_w, int err_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (in_r < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, in_r, 0);
  // The copy made by dup2 lacks the close-on-exec flag, so it survives into the program while the
  // pipe descriptors themselves close there.
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  if (err_w < 0) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The kill(-pid)
  // calls elsewhere depend on this, and they reach descendants that stayed in the group too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  // The pointers borrow the strings in options, which must stay unchanged until the spawn call
  // returns. Both arrays need a closing null pointer.
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // A given environment replaces the parent's entirely; nothing is merged. Without one the child
  // inherits the parent's.
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  const std::string& program = options.argv.front();
  // A name without a slash is looked up through PATH; one with a slash is used as a path.
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                     : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn functions return the error number instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Reads a pipe to its end into `into`. Past `cap` bytes it stops and kills the group.
asio::awaitable<bool> drain(asio::posix::stream_descriptor& pipe, std::string& into,
                            std::size_t cap, pid_t group) {
  char buffer[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return true;  // end of file, or a read error: what arrived is kept
    // Output of exactly cap bytes is still whole. With a cap of 100, 90 bytes held and 20
    // arriving, 10 are kept and the group is killed.
    if (into.size() + n > cap) {
      into.append(buffer, cap - into.size());
      ::kill(-group, SIGKILL);
      // Tells the caller that output was cut; the kill lets the exit wait finish too.
      co_return false;
    }
    into.append(buffer, n);
  }
}

// The child's wait status: through its pidfd when the kernel has them, else on the blocking pool.
asio::awaitable<std::expected<int, int>> wait_exit(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // The descriptor object owns the pidfd and closes it on leaving the scope.
    asio::posix::stream_descriptor exit_watch(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    // A pidfd becomes readable when the process ends. That only announces the exit; waitpid below
    // still has to fetch the status and reap the child.
    co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait must not go on to waitpid, which would block this worker thread while the
    // child still runs.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) co_return std::unexpected(errno);
    co_return status;
  }
  // Without a pidfd the wait holds a thread until the child exits, so it runs on the blocking pool
  // instead of a runtime worker.
  auto blocking_wait = [pid]() -> std::expected<int, int> {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return std::unexpected(errno);
    return status;
  };
  auto operation = core::run_blocking(std::move(blocking_wait));
  auto waited = co_await std::move(operation);
  if (!waited) co_return std::unexpected(ECHILD);
  co_return std::move(*waited);
}

// What one of a child's three waits gives back: whether a pipe was read whole, or the wait status.
struct Ended {
  bool whole = false;
  // The error value 0 is only a filler for the pipe waits, which leave this field alone.
  std::expected<int, int> status = std::unexpected(0);
};

// Together with exited, gives the three waits one result type, so that they fit in one vector.
asio::awaitable<Ended> drained(asio::awaitable<bool> op) {
  Ended ended;
  ended.whole = co_await std::move(op);
  co_return ended;
}

asio::awaitable<Ended> exited(asio::awaitable<std::expected<int, int>> op) {
  Ended ended;
  ended.status = co_await std::move(op);
  co_return ended;
}

// Both pipes read to their end and the child reaped, side by side on one strand.
asio::awaitable<std::tuple<bool, bool, std::expected<int, int>>> collect(
    asio::posix::stream_descriptor& out_pipe, asio::posix::stream_descriptor& err_pipe,
    ChildExit& result, std::size_t cap, pid_t pid) {
  // The pipes must be read at the same time: a child blocked on a full error pipe would never
  // close its output. The order here fixes the indices used on the results below: output, error,
  // exit.
  std::vector<asio::awaitable<Ended>> waits;
  waits.push_back(drained(drain(out_pipe, result.out, cap, pid)));
  waits.push_back(drained(drain(err_pipe, result.err, cap, pid)));
  waits.push_back(exited(wait_exit(pid)));
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto joining = core::join_all(strand, std::move(waits));
  auto joined = co_await std::move(joining);
  // An exception from any of the waits goes on to the caller, before the results are looked at.
  for (const auto& failure : joined.failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::tuple<bool, bool, std::expected<int, int>>{
      joined.results[0].whole, joined.results[1].whole, std::move(joined.results[2].status)};
}

}  // namespace

asio::awaitable<std::expected<ChildExit, ChildFailure>> run_child(ChildOptions options) {
  // The spawn code takes the first argument as the program, so an empty list or name is refused
  // here, as a program not found.
  if (options.argv.empty() || options.argv.front().empty()) {
    co_return std::unexpected(failure(ChildFailure::Kind::Start, ENOENT));
  }
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    co_return std::unexpected(failure(ChildFailure::Kind::Start, errno));
  }
  // Wrapped at once, so that each early return below closes the descriptors already open.
  Fd out_r(out_fds[0]), out_w(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    co_return std::unexpected(failure(ChildFailure::Kind::Start, errno));
  }
  Fd err_r(err_fds[0]), err_w(err_fds[1]);

  auto spawned = spawn(options, -1, out_w.get(), err_w.get());
  if (!spawned) co_return std::unexpected(failure(ChildFailure::Kind::Start, spawned.error()));
  // In place before the first suspension, so that abandoning the coroutine from here on still
  // kills the child.
  ChildGuard guard{*spawned};
  // The parent's copies of the write ends must go, or the pipes would never report end of file,
  // even after the child exits.
  out_w.reset();
  err_w.reset();

  auto executor = co_await asio::this_coro::executor;
  // Ownership moves from the wrappers to the stream descriptors, which close the read ends.
  asio::posix::stream_descriptor out_pipe(executor, out_r.release());
  asio::posix::stream_descriptor err_pipe(executor, err_r.release());
  ChildExit result;
  const pid_t pid = guard.pid;
  // Nothing runs until this is awaited. It holds references to the pipes and to result, which
  // therefore have to stay in this frame until it ends.
  auto all = collect(out_pipe, err_pipe, result, options.output_cap, pid);

  std::tuple<bool, bool, std::expected<int, int>> ended;
  if (options.deadline) {
    auto racing = core::with_timeout(std::move(all), *options.deadline);
    auto raced = co_await std::move(racing);
    if (!raced) {
      // The guard kills the group and reaps the child.
      co_return std::unexpected(ChildFailure{ChildFailure::Kind::Deadline, "deadline", {}});
    }
    ended = std::move(*raced);
  } else {
    ended = co_await std::move(all);
  }
  auto& [out_whole, err_whole, status] = ended;
  guard.reaped = true;  // waitpid has answered for this child, whatever it said
  if (!status) {
    co_return std::unexpected(failure(ChildFailure::Kind::Wait, status.error()));
  }
  // A cut output outranks the exit status, which may merely reflect the kill made by drain. If
  // both streams went over, standard output is the one named.
  if (!out_whole || !err_whole) {
    co_return std::unexpected(ChildFailure{
        ChildFailure::Kind::OutputCap,
        fmt::format("the command wrote more than {} bytes to its {}", options.output_cap,
                    out_whole ? "standard error" : "standard output"),
        {}});
  }
  result.exit_code = exit_code_of(*status);
  co_return result;
}

// The source is left with -1 everywhere, so its destructor neither closes nor kills anything.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  // Self-assignment would otherwise end the very child being kept. A different child held so far
  // is killed before the new one is taken over.
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

PipedChild::~PipedChild() { end(); }

// Closes whichever pipe ends were not taken, then kills and reaps the child. Resetting all fields
// to -1 makes a second call do nothing.
void PipedChild::end() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) kill_and_reap(pid_);
  input_ = output_ = pid_ = -1;
}

bool wait_for_reaped(std::chrono::milliseconds bound) {
  auto& state = reaping();
  std::unique_lock lock(state.mutex);
  // True at once when no killed child is pending, false if some remain after the bound. The count
  // is shared by the whole process, not kept per caller.
  return state.settled.wait_for(lock, bound, [&state] { return state.pending == 0; });
}

// Ownership passes to the caller, who must close the descriptor; a second call gives -1. The child
// itself still belongs to this object and dies with it.
int PipedChild::take_input() { return std::exchange(input_, -1); }
int PipedChild::take_output() { return std::exchange(output_, -1); }

std::expected<PipedChild, ChildFailure> start_piped_child(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(failure(ChildFailure::Kind::Start, ENOENT));
  }
  int in_fds[2], out_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return std::unexpected(failure(ChildFailure::Kind::Start, errno));
  Fd in_r(in_fds[0]), in_w(in_fds[1]);
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    return std::unexpected(failure(ChildFailure::Kind::Start, errno));
  }
  Fd out_r(out_fds[0]), out_w(out_fds[1]);
  // The child's error output goes to /dev/null, so it cannot block on a pipe that nobody reads.
  auto spawned = spawn(options, in_r.get(), out_w.get(), -1);
  if (!spawned) return std::unexpected(failure(ChildFailure::Kind::Start, spawned.error()));
  // Only the parent's two ends are released into the result. The child's ends close on return, so
  // the reader can see end of file once the child's side is closed.
  return PipedChild(*spawned, in_w.release(), out_r.release());
}

}  // namespace corvane::process
