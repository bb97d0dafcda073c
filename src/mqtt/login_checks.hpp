#pragma once
// The broker's expensive login checks (a password compared with its bcrypt hash, an API key
// looked up), shared out per client address so that one address's failed logins wait behind each
// other, never in front of another address's login. An address here is its network
// (core::client_network: an IPv6 client's /64), so that a host taking many addresses of its
// network is one address to the checks.
//
// `checks` run at once in all, one address's at most `share` of them; a check that comes free
// goes to the waiting address running the fewest, among equals by what its network's logins got
// lately (LoginHistory: a network whose logins pass first, then one the node knows nothing of,
// the earliest asking first, then one that asks again and again after busy answers, then one
// whose logins were refused, the fewest refusals first), then
// the one served longest ago (core::OwnerSemaphore): the addresses take turns, and wrong
// passwords from however many addresses, old or ever new, never stand in front of a login from an
// address whose logins pass. A login answered busy is no refusal, and an admitted one does not
// wipe the refusals before it. An address may have `queue_per_address` checks
// waiting besides its share: a login past that is answered busy at once, and so is one
// that has waited `max_wait` without its turn (within the broker's CONNECT deadline, so that no
// waiting check outlives its connection), never queued without bound. Bcrypt checks run on the
// blocking pool, off the I/O threads; nothing is locked while a check runs.
//
// A turn may be taken before its login reaches the broker: the proxy waits for it before it opens
// the login's broker link and files it with the link (core::LinkOrigin), so that logins waiting
// for a check hold no broker link; the broker's check of the login that link carries then runs in
// that turn instead of waiting for one of its own.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/link_origins.hpp"

namespace corvane::mqtt {

struct LoginCheckLimits {
  std::size_t checks = 2;
  std::size_t share = 1;  // at most `checks`, at least 1
  std::size_t queue_per_address = 32;
  std::chrono::milliseconds max_wait{2000};
};

// CX_MQTT_LOGIN_CHECKS (max(2, logical processors / 2) by default) checks, a share of
// max(1, checks / 4) per address, CX_MQTT_LOGIN_QUEUE_PER_ADDRESS (32) waiting per address,
// both at least 1; a wait of at most 2 s.
LoginCheckLimits read_login_check_limits(unsigned logical_processors);

// Why a login went unchecked. Left: its waiter stopped waiting (the proxy's connection gave way),
// which is no busy answer.
enum class LoginCheckBusy { QueueFull, WaitedTooLong, Closed, Left };

class LoginChecks {
 public:
  explicit LoginChecks(LoginCheckLimits limits);
  ~LoginChecks();
  LoginChecks(const LoginChecks&) = delete;
  LoginChecks& operator=(const LoginChecks&) = delete;

  // A turn of the address's network, taken ahead of its check (its busy answer noted as run's
  // are); a token to file with the login's link.
  boost::asio::awaitable<std::expected<std::shared_ptr<core::LinkToken>, LoginCheckBusy>>
  take_turn(std::string address);

  // Runs `check` (blocking, owning its inputs) on the blocking pool in the address's turn; its
  // verdict, or why it did not run. The turn is given back as soon as the check returns. `turn`:
  // the token filed with the login's link, whose turn the check runs in when it is one of these
  // checks' own, of the address's network and not used yet.
  boost::asio::awaitable<std::expected<bool, LoginCheckBusy>> run_blocking(
      std::string address, std::function<bool()> check,
      std::shared_ptr<core::LinkToken> turn = nullptr);
  // Awaits `check` in the address's turn. A check that reaches no verdict on the login (the store
  // that knows the credentials could not be asked) answers nothing: it counts as no refusal of the
  // network, and `run` answers false.
  boost::asio::awaitable<std::expected<bool, LoginCheckBusy>> run(
      std::string address, std::function<boost::asio::awaitable<std::optional<bool>>()> check,
      std::shared_ptr<core::LinkToken> turn = nullptr);

  const LoginCheckLimits& limits() const;
  // The checks running and waiting of the address's network.
  std::size_t checks_of(const std::string& address) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::mqtt
