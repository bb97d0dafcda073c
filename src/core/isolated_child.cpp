#include "core/isolated_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "core/unicode_text.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace corvane::core {

namespace {

constexpr std::string_view kMode = "--isolated-work";
// The child's exit statuses of its own: the work threw std::bad_alloc; no work of that name; the
// executable could not be started.
constexpr int kOutOfMemoryStatus = 3;
constexpr int kNoWorkStatus = 4;
constexpr int kNoExecStatus = 127;
// The child writes this byte once it has bounded itself, before it reads its input.
constexpr char kReady = '+';
// What a fresh process of this executable maps before its work starts (its code, its libraries'
// data, its stack), allowed on top of the memory bound until the child bounds itself exactly.
constexpr std::uint64_t kStartAllowance = 1ull << 30;
// Of the child's standard error, what is kept to tell an allocator's complaint.
constexpr std::size_t kKeptErrors = 4096;

struct Registry {
  std::mutex mutex;
  std::map<std::string, IsolatedWork, std::less<>> works;
  std::set<pid_t> running;
  std::set<pid_t> ended;  // killed by end_isolated_children
  bool closed = false;
};

// Never destroyed: a blocking thread may still reap a child while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = Fd(fds[0]);
    write = Fd(fds[1]);
    return true;
  }
};

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The `field`th number (0: size, 1: resident) of a statm file, in bytes; 0 when unreadable.
std::uint64_t statm_bytes(const char* path, int field) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  ssize_t i = 0;
  for (int skipped = 0; skipped < field && i < n; ++i) {
    if (text[i] == ' ') ++skipped;
  }
  std::uint64_t pages = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  return statm_bytes(path.c_str(), 1);
}

// In the child, at its entry: its address space may grow by `extra` over what it has mapped.
bool bound_own_address_space(std::uint64_t extra) {
  const std::uint64_t size = statm_bytes("/proc/self/statm", 0);
  const rlimit bound{size + extra, size + extra};
  return size > 0 && ::setrlimit(RLIMIT_AS, &bound) == 0;
}

// What a child is started with, made before the fork: after it, in a copy of a threaded process,
// only system calls are made until the exec.
struct Start {
  std::string program = "/proc/self/exe";
  std::vector<std::string> words;
  std::vector<char*> argv;
  pid_t parent = ::getpid();
  std::vector<std::pair<int, rlimit>> limits;
  char** environment = environ;
  std::vector<std::string> environment_words;
  std::vector<char*> environment_pointers;

  Start(std::string_view name, const ChildLimits& bounds) {
    words = {program, std::string(kMode), std::string(name), std::to_string(bounds.memory_bytes)};
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    limits.emplace_back(RLIMIT_CORE, rlimit{0, 0});
    if (bounds.seconds > 0) {
      limits.emplace_back(RLIMIT_CPU, rlimit{bounds.seconds, bounds.seconds + 1});
    }
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitized executable reserves terabytes of address space for its shadow memory as it
    // starts; the child's own bound below still holds it.
    rlimit current{};
    if (bounds.memory_bytes > 0 && ::getrlimit(RLIMIT_AS, &current) == 0) {
      const rlim_t wanted = bounds.memory_bytes + kStartAllowance;
      const rlim_t most = current.rlim_max == RLIM_INFINITY ? wanted : current.rlim_max;
      limits.emplace_back(RLIMIT_AS, rlimit{std::min(wanted, most), std::min(wanted, most)});
    }
#else
    // The sanitizer keeps freed blocks resident for a while; the reader's resident memory is to
    // count what its work holds, as it does in a build without it.
    bool set = false;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string word = *e;
      if (word.starts_with("ASAN_OPTIONS=")) {
        word += ":quarantine_size_mb=0";
        set = true;
      }
      environment_words.push_back(std::move(word));
    }
    if (!set) environment_words.emplace_back("ASAN_OPTIONS=quarantine_size_mb=0");
    for (auto& word : environment_words) environment_pointers.push_back(word.data());
    environment_pointers.push_back(nullptr);
    environment = environment_pointers.data();
#endif
  }
};

[[noreturn]] void exec_child(const Start& start, int input, int answer, int errors) {
  // The child dies with the thread that started it, which waits for it; one started after that
  // thread ended goes at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(kNoExecStatus);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const auto& [resource, bound] : start.limits) ::setrlimit(resource, &bound);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(answer, STDOUT_FILENO) < 0 ||
      ::dup2(errors, STDERR_FILENO) < 0) {
    ::_exit(kNoExecStatus);
  }
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  ::execve(start.program.c_str(), start.argv.data(), start.environment);
  ::_exit(kNoExecStatus);
}

// A started child, known to end_isolated_children until it is reaped.
class Tracked {
 public:
  explicit Tracked(pid_t pid) : pid_(pid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
      ::kill(pid_, SIGKILL);
      r.ended.insert(pid_);
    }
    r.running.insert(pid_);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  // Reaps the child, once no shut-down can signal its pid any more (a zombie's pid is not reused
  // until it is reaped); its wait status, and whether the shut-down ended it.
  std::pair<int, bool> reap() {
    bool ended = false;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.running.erase(pid_);
      ended = r.ended.erase(pid_) > 0;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return {status, ended};
  }

 private:
  pid_t pid_;
};

// The exchange with a running child: its input written once it is ready, its answer and its
// complaints read, its resident memory and its time watched.
struct Exchange {
  pid_t pid;
  std::string_view input;
  const ChildLimits& limits;
  Fd to_child;
  Fd answer_fd;
  Fd errors_fd;
  // Readable once the caller asks the work to stop.
  int stop_fd = -1;
  std::string answer;
  std::string errors;
  bool ready = false;
  bool overgrown = false;
  bool timed_out = false;
  bool stopped = false;
  bool oversized = false;

  void run() {
    ::fcntl(to_child.get(), F_SETFL, O_NONBLOCK);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    std::uint64_t start = 0;
    std::size_t sent = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (limits.seconds > 0 && left.count() <= 0) return end(timed_out);
      const bool watching = ready && limits.memory_bytes > 0;
      int wait = limits.seconds > 0 ? static_cast<int>(left.count()) : -1;
      if (watching) wait = wait < 0 ? 10 : std::min(wait, 10);
      pollfd fds[4] = {{answer_fd.get(), POLLIN, 0},
                       {errors_fd.get(), POLLIN, 0},
                       {ready ? to_child.get() : -1, POLLOUT, 0},
                       {stop_fd, POLLIN, 0}};
      const int polled = ::poll(fds, 4, wait);
      if (polled < 0 && errno != EINTR) return;
      if (polled > 0 && fds[3].revents != 0) return end(stopped);
      if (polled > 0 && (fds[0].revents != 0) && !read_answer(start)) return;
      if (polled > 0 && fds[1].revents != 0) read_errors();
      if (polled > 0 && fds[2].revents != 0) write_input(sent);
      if (watching && start > 0 && resident_bytes(pid) > start + limits.memory_bytes) {
        return end(overgrown);
      }
    }
  }

  void end(bool& why) {
    ::kill(pid, SIGKILL);
    why = true;
  }

  // False at the answer's end.
  bool read_answer(std::uint64_t& start) {
    char buffer[64 * 1024];
    const ssize_t n = ::read(answer_fd.get(), buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    if (!ready) {
      if (got.front() != kReady) return false;
      ready = true;
      // The child's start, from which its resident memory may grow by the bound.
      start = resident_bytes(pid);
      got.remove_prefix(1);
    }
    if (got.size() > limits.answer_bytes - answer.size()) {
      end(oversized);
      return false;
    }
    answer.append(got);
    return true;
  }

  // Read to its end and kept in part, so that a child complaining at length never blocks.
  void read_errors() {
    char buffer[4096];
    const ssize_t n = ::read(errors_fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) errors_fd.reset();
      return;
    }
    const auto keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                            kKeptErrors - std::min(kKeptErrors, errors.size()));
    errors.append(buffer, keep);
  }

  void write_input(std::size_t& sent) {
    const ssize_t n = ::write(to_child.get(), input.data() + sent, input.size() - sent);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) sent += static_cast<std::size_t>(n);
    // A child that stopped reading has ended or will: its answer or its status tells.
    if (n < 0 || sent == input.size()) to_child.reset();
  }
};

bool says_out_of_memory(std::string text) {
  text::ascii_lower_in_place(text);
  for (const char* says : {"out of memory", "bad_alloc", "failed to allocate"}) {
    if (text.find(says) != std::string::npos) return true;
  }
  return false;
}

ChildResult::End how_it_ended(const Exchange& exchange, int status, bool stopped) {
  using End = ChildResult::End;
  if (stopped || exchange.stopped) return End::Stopped;
  if (exchange.oversized) return End::Oversized;
  if (exchange.overgrown) return End::OutOfMemory;
  if (exchange.timed_out) return End::TimedOut;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0 && exchange.ready) return End::Answered;
    if (code == kOutOfMemoryStatus) return End::OutOfMemory;
    if (!exchange.ready && (code == kNoExecStatus || code == kNoWorkStatus)) return End::NoProcess;
  }
  // Past its CPU time the kernel ends the child with SIGXCPU, then SIGKILL.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return End::TimedOut;
  if (exchange.limits.memory_bytes > 0 && says_out_of_memory(exchange.errors)) {
    return End::OutOfMemory;
  }
  return End::Faulted;
}

[[noreturn]] void child_main(std::string_view name, std::string_view memory) {
  // A fault ends the child plainly, whatever handler a static initialiser set up.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
  IsolatedWork work = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.works.find(name); it != r.works.end()) work = it->second;
  }
  if (work == nullptr) std::_Exit(kNoWorkStatus);
  const std::uint64_t bound = std::strtoull(std::string(memory).c_str(), nullptr, 10);
  if (bound > 0 && !bound_own_address_space(bound)) std::_Exit(1);
  if (!write_all(STDOUT_FILENO, std::string_view(&kReady, 1))) std::_Exit(1);
  std::string out;
  try {
    out = work(read_all(STDIN_FILENO));
  } catch (const std::bad_alloc&) {
    std::_Exit(kOutOfMemoryStatus);
  } catch (...) {
    std::_Exit(1);
  }
  // No static destructor and no leak report of the server's code: the child ends here.
  std::_Exit(write_all(STDOUT_FILENO, out) ? 0 : 1);
}

}  // namespace

bool register_isolated_work(std::string_view name, IsolatedWork work) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.works.insert_or_assign(std::string(name), work);
  return true;
}

void run_isolated_work_if_asked(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != kMode) return;
  child_main(argv[2], argv[3]);
}

ChildResult run_isolated(std::string_view name, std::string_view input, const ChildLimits& limits,
                         std::stop_token stop) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed || stop.stop_requested()) return {ChildResult::End::Stopped, {}};
  }
  // Written when the caller asks the work to stop, which wakes the exchange below.
  const Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd.get() < 0) return {ChildResult::End::NoProcess, {}};
  const std::stop_callback wake(stop, [fd = stop_fd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  });
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return {ChildResult::End::NoProcess, {}};
  const Start start(name, limits);
  // _Fork: no fork handler of any library runs in the copy, which only makes the system calls of
  // exec_child before it becomes the new program.
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_child(start, in.read.get(), out.write.get(), err.write.get());
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (pid < 0) return {ChildResult::End::NoProcess, {}};
  Tracked tracked(pid);
  Exchange exchange{pid, input, limits, std::move(in.write), std::move(out.read),
                    std::move(err.read), stop_fd.get()};
  exchange.run();
  exchange.to_child.reset();
  exchange.answer_fd.reset();
  ::fcntl(exchange.errors_fd.get(), F_SETFL, O_NONBLOCK);
  if (exchange.errors_fd.get() >= 0) exchange.read_errors();
  const auto [status, stopped] = tracked.reap();
  ChildResult result;
  result.end = how_it_ended(exchange, status, stopped);
  if (result.end == ChildResult::End::Answered) result.answer = std::move(exchange.answer);
  return result;
}

void end_isolated_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  for (const pid_t pid : r.running) {
    ::kill(pid, SIGKILL);
    r.ended.insert(pid);
  }
}

}  // namespace corvane::core
