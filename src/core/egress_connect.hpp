#pragma once
// The egress policy (egress.hpp) on client libraries that resolve a name and open their sockets
// themselves, with no hook of their own on the address they connect to (FreeTDS for SQL Server,
// MariaDB Connector/C): while a `ConnectCheck` is held on a thread, every connect() that thread
// makes is put to the egress decision first. So the address a library connects to is the address
// that was checked, whatever a name resolved to the second time (a certificate's name check keeps
// the name in the library's hands), a server's redirect included. A refused connect fails before
// any packet leaves (a non-blocking one when the library polls for it, as a failed attempt does),
// and the check keeps the first refusal for the caller's error.
//
// The program defines connect() itself for this, passing every call through to the C library's;
// on a thread that holds no check (every other connection of the process) it does nothing else.

#include <optional>
#include <string>

#include "core/reach.hpp"

namespace corvane::core {

class ConnectCheck {
 public:
  // Checks nothing unless connections of `reach` are checked (egress_checked).
  explicit ConnectCheck(Reach reach);
  ConnectCheck(const ConnectCheck&) = delete;
  ConnectCheck& operator=(const ConnectCheck&) = delete;

  // While a guard lives, the calling thread's connect() calls are checked for this check. Hold it
  // around each call into the library, on the thread that makes the call.
  class Guard {
   public:
    explicit Guard(ConnectCheck& check);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ConnectCheck* previous_;
  };

  // The first connection it refused, with the decision's text.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The refusal when there was one, else the library's own text.
  std::string failure_text(std::string library_text) const {
    return refusal_ ? *refusal_ : std::move(library_text);
  }

  // For the program's connect(): the check of the calling thread, if it holds one.
  static ConnectCheck* current();
  bool active() const { return active_; }
  void refused(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
  }

 private:
  bool active_;
  std::optional<std::string> refusal_;
};

}  // namespace corvane::core
