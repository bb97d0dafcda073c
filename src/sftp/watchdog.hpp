#pragma once
// The time limits of a blocking SSH session. libssh runs on the blocking pool and waits on its
// socket by itself; the watchdog, a coroutine on the runtime, holds a duplicate of that socket
// and shuts it down when the current step's deadline passes (or the action is abandoned), which
// ends whatever libssh call is waiting. The blocking side moves the deadline before each step.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::sftp {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  // Duplicates `socket`; the duplicate lives as long as the watchdog, so the descriptor it shuts
  // down can never be one that was closed and reused meanwhile.
  static std::shared_ptr<Watchdog> start(const boost::asio::any_io_executor& executor,
                                         int socket, Clock::time_point deadline);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The current step ends by `deadline` (or within `limit` from now). Thread-safe.
  void arm_until(Clock::time_point deadline);
  void arm(Clock::duration limit) { arm_until(Clock::now() + limit); }
  // Whether a deadline passed and the socket was shut down.
  bool fired() const;
  // Shuts the socket down now without counting as a deadline (the action was abandoned).
  void abandon();
  // The session is over: the watching coroutine ends.
  void finish();

 private:
  struct State;
  explicit Watchdog(std::unique_ptr<State> state);
  boost::asio::awaitable<void> watch();
  void wake();
  std::unique_ptr<State> state_;
};

}  // namespace corvane::sftp
