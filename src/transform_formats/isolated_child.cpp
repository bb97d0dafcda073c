#include "transform_formats/isolated_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>

#include "core/unicode_text.hpp"

// Present only in sanitizer builds.
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace corvane::transform_formats {

namespace {

// The child's exit status when `work` threw std::bad_alloc.
constexpr int kOutOfMemoryStatus = 3;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the descriptor to its end (or, when it does not block, to what is there), at most `most`.
std::string read_up_to(int fd, std::size_t most) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < most) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The child's address space as it is now plus `extra` bytes: what it shares with the parent at the
// fork is not counted against it. Only system calls are made, as after a fork of a threaded
// process.
void bound_address_space(std::uint64_t extra) {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) ::_exit(1);
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  const auto size = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const rlimit bound{size + extra, size + extra};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(1);
}

[[noreturn]] void child_main(int answer_fd, int error_fd, const std::function<std::string()>& work,
                             const ChildLimits& limits) {
  // A fault ends the child plainly: the parent's crash handlers and sanitizer callbacks would
  // report it as the parent's own.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
  // A full pipe drops the child's complaints rather than stopping it.
  ::fcntl(error_fd, F_SETFL, O_NONBLOCK);
  ::dup2(error_fd, STDERR_FILENO);
  // Only its own pipes stay open: a child holding the server's connections, or the pipes of
  // another reader forked beside it, would keep them from ending while it works.
  constexpr int kAnswerFd = STDERR_FILENO + 1;
  if (::dup2(answer_fd, kAnswerFd) < 0) ::_exit(1);
  ::close_range(kAnswerFd + 1, ~0U, 0);
  ::alarm(limits.seconds);
  if (limits.memory_bytes > 0) bound_address_space(limits.memory_bytes);
  std::string out;
  try {
    out = work();
  } catch (const std::bad_alloc&) {
    ::_exit(kOutOfMemoryStatus);
  }
  ::_exit(write_all(kAnswerFd, out) ? 0 : 1);
}

// Resident bytes of `pid` by /proc/<pid>/statm; 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The second field: resident pages.
  std::uint64_t pages = 0;
  ssize_t i = 0;
  while (i < n && text[i] != ' ') ++i;
  for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Reads the child's answer to its end while watching its resident memory: the address-space
// bound alone does not hold it, since the allocator may hand the child space that the parent had
// reserved before the fork (mapped, but not yet touched). A child whose resident memory grows
// past the bound is killed; true then.
bool read_answer_watching(pid_t pid, int fd, std::uint64_t memory_bytes, std::string& out) {
  const std::uint64_t start = memory_bytes > 0 ? resident_bytes(pid) : 0;
  char buffer[64 * 1024];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, memory_bytes > 0 ? 10 : -1);
    if (polled < 0 && errno != EINTR) return false;
    if (polled > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    const std::uint64_t now = resident_bytes(pid);
    if (start > 0 && now > start + memory_bytes) {
      ::kill(pid, SIGKILL);
      return true;
    }
  }
}

bool says_out_of_memory(std::string text) {
  text::ascii_lower_in_place(text);
  for (const char* says : {"out of memory", "bad_alloc", "failed to allocate"}) {
    if (text.find(says) != std::string::npos) return true;
  }
  return false;
}

ChildResult::End how_it_ended(int status, int error_fd, bool bounded) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildResult::End::Answered;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus) {
    return ChildResult::End::OutOfMemory;
  }
  ::fcntl(error_fd, F_SETFL, O_NONBLOCK);
  if (bounded && says_out_of_memory(read_up_to(error_fd, 4096))) {
    return ChildResult::End::OutOfMemory;
  }
  return ChildResult::End::Faulted;
}

}  // namespace

ChildResult run_in_child(const std::function<std::string()>& work, const ChildLimits& limits) {
  ChildResult result;
  int answer[2];
  int errors[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return {ChildResult::End::NoProcess, {}};
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(answer[0]);
    ::close(answer[1]);
    return {ChildResult::End::NoProcess, {}};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    ::close(errors[0]);
    child_main(answer[1], errors[1], work, limits);
  }
  ::close(answer[1]);
  ::close(errors[1]);
  const bool overgrown =
      pid > 0 && read_answer_watching(pid, answer[0], limits.memory_bytes, result.answer);
  ::close(answer[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0) {
    result.end = ChildResult::End::NoProcess;
  } else {
    result.end = overgrown ? ChildResult::End::OutOfMemory
                           : how_it_ended(status, errors[0], limits.memory_bytes > 0);
  }
  ::close(errors[0]);
  if (result.end != ChildResult::End::Answered) result.answer.clear();
  return result;
}

}  // namespace corvane::transform_formats
