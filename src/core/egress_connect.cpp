#include "core/egress_connect.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/egress.hpp"

namespace corvane::core {

namespace {

thread_local ConnectCheck* current_check = nullptr;

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

// The connect() the program's own definition passes calls on to: the next one after the
// program's in the symbol order (the C library's, or a sanitizer's in front of it).
ConnectFunction next_connect() {
  static const auto next = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  return next;
}

// A refused connect of a non-blocking socket fails the way a connection attempt fails: later,
// when the library polls for it. The descriptor becomes one end of a local socket pair whose
// other end was closed with a byte unread, so it polls as an error and SO_ERROR reads ECONNRESET;
// nothing leaves the node. A library that handles only the failures it polls for (FreeTDS waits
// for ever on an empty set of descriptors when every address fails at once) so ends cleanly.
bool fail_when_polled(int fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
    return false;
  const char byte = 0;
  const bool sent = ::send(pair[0], &byte, 1, MSG_NOSIGNAL) == 1;
  ::close(pair[1]);
  const bool replaced = sent && ::dup3(pair[0], fd, O_CLOEXEC) == fd;
  ::close(pair[0]);
  return replaced;
}

int refuse(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0 && fail_when_polled(fd)) {
    errno = EINPROGRESS;
  } else {
    errno = EACCES;
  }
  return -1;
}

}  // namespace

ConnectCheck::ConnectCheck(Reach reach) : active_(egress_checked(reach)) {}

ConnectCheck::Guard::Guard(ConnectCheck& check) : previous_(current_check) {
  current_check = check.active() ? &check : nullptr;
}

ConnectCheck::Guard::~Guard() { current_check = previous_; }

ConnectCheck* ConnectCheck::current() { return current_check; }

}  // namespace corvane::core

// Every connect() of the process, the client libraries' included (the program's definition comes
// first in the symbol order): on a thread that holds a ConnectCheck, the address is put to the
// egress decision first.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (auto* check = corvane::core::ConnectCheck::current()) {
    if (auto refused =
            corvane::core::egress_refusal(address, length, corvane::core::Reach::Run)) {
      check->refused(std::move(*refused));
      return corvane::core::refuse(fd);
    }
  }
  if (const auto next = corvane::core::next_connect()) return next(fd, address, length);
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}
