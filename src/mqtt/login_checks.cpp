#include "mqtt/login_checks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/client_network.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/owner.hpp"
#include "core/owner_semaphore.hpp"
#include "core/run_blocking.hpp"
#include "core/timeout.hpp"
#include "core/warn_throttle.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt/login_history.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;

namespace {

std::string_view busy_reason(LoginCheckBusy busy) {
  switch (busy) {
    case LoginCheckBusy::QueueFull:
      return "too many logins of this address being checked";
    case LoginCheckBusy::WaitedTooLong:
      return "no turn at the login checks in time";
    case LoginCheckBusy::Closed:
      return "the login checks are closed";
    case LoginCheckBusy::Left:
      return "the login left before its turn";
  }
  return "busy";
}

}  // namespace

struct LoginChecks::State : std::enable_shared_from_this<State> {
  using Clock = LoginHistory::Clock;

  explicit State(LoginCheckLimits l)
      : limits(l), permits(std::max<std::size_t>(l.checks, 1), l.share) {}

  // One check of an address, running or waiting: counted until destroyed.
  class Ticket {
   public:
    Ticket(std::shared_ptr<State> state, std::string address)
        : state_(std::move(state)), address_(std::move(address)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      auto it = state_->in_turn.find(address_);
      if (it != state_->in_turn.end() && --it->second == 0) state_->in_turn.erase(it);
    }

   private:
    std::shared_ptr<State> state_;
    std::string address_;
  };

  struct Turn {
    Ticket ticket;
    core::OwnerPermit permit;
  };

  // A turn taken ahead of its check, for one network; its check takes it over once.
  class TakenTurn final : public core::LinkToken {
   public:
    TakenTurn(const State* checks, std::string network, Turn turn)
        : checks_(checks), network_(std::move(network)), turn_(std::move(turn)) {}
    std::optional<Turn> claim(const State* checks, const std::string& network) {
      std::lock_guard lock(mutex_);
      if (checks != checks_ || network != network_) return std::nullopt;
      return std::exchange(turn_, std::nullopt);
    }

   private:
    const State* const checks_;
    const std::string network_;
    std::mutex mutex_;
    std::optional<Turn> turn_;
  };

  // The turn `token` holds for `network`, when it is one of these checks' own.
  std::optional<Turn> claim(const std::shared_ptr<core::LinkToken>& token,
                            const std::string& network) const {
    auto* taken = dynamic_cast<TakenTurn*>(token.get());
    return taken ? taken->claim(this, network) : std::nullopt;
  }

  // A place among the address's checks; nothing when its share and its queue are all taken.
  std::optional<Ticket> enter(const std::string& address) {
    std::lock_guard lock(mutex);
    auto& count = in_turn[address];
    if (count >= permits.share() + std::max<std::size_t>(limits.queue_per_address, 1)) {
      if (count == 0) in_turn.erase(address);
      return std::nullopt;
    }
    ++count;
    return Ticket(shared_from_this(), address);
  }

  // `address` is the client's, which the warning names; `network` what it counts under. A busy
  // answer is no refusal: the network keeps its standing, and the place in line of the login
  // that asked at `asked`.
  void note_busy(const std::string& network, const std::string& address, LoginCheckBusy busy,
                 Clock::time_point asked) {
    std::optional<std::uint64_t> count;
    {
      std::lock_guard lock(mutex);
      history.answered_busy(network, asked, Clock::now());
      count = busy_warnings.note();
    }
    if (count) {
      CORVANE_WARN(kBrokerTarget, "MQTT login refused unchecked - server busy",
                   {"client_addr", address}, {"reason", busy_reason(busy)}, {"refused", *count});
    }
  }

  // Where the network's next login waits among the others (LoginHistory::rank).
  std::uint64_t rank_of(const std::string& network) {
    std::lock_guard lock(mutex);
    return history.rank(network, Clock::now());
  }

  void note_verdict(const std::string& network, bool admitted) {
    std::lock_guard lock(mutex);
    if (admitted) {
      history.admitted(network, Clock::now());
    } else {
      history.refused(network, Clock::now());
    }
  }

  // A turn of `network`'s, or why none came.
  asio::awaitable<std::expected<Turn, LoginCheckBusy>> wait_for_turn(std::string network) {
    auto ticket = enter(network);
    if (!ticket) co_return std::unexpected(LoginCheckBusy::QueueFull);
    // Apart from every other owner the process knows: these are logins not yet verified.
    const Owner owner = Owner::anonymous("login:" + network);
    if (auto free = permits.try_acquire(owner)) co_return Turn{std::move(*ticket), std::move(*free)};
    // Of the networks waiting, those whose logins pass go first, then those the node knows
    // nothing of, then those whose logins were refused: a flood of wrong passwords, however many
    // addresses it comes from, never stands in front of a network whose logins pass.
    auto waiting = core::with_timeout(permits.acquire(owner, rank_of(network)), limits.max_wait);
    auto timed = co_await std::move(waiting);
    if (!timed) co_return std::unexpected(LoginCheckBusy::WaitedTooLong);
    if (!*timed) {
      co_return std::unexpected(timed->error() == core::AcquireError::Cancelled
                                    ? LoginCheckBusy::Left
                                    : LoginCheckBusy::Closed);
    }
    co_return Turn{std::move(*ticket), std::move(**timed)};
  }

  // The turn of a login of `address`, which counts under `network`: the one `token` holds for it,
  // or one waited for, whose busy answer is noted.
  asio::awaitable<std::expected<Turn, LoginCheckBusy>> take_turn(
      std::string network, std::string address, std::shared_ptr<core::LinkToken> token = nullptr) {
    if (auto taken = claim(token, network)) co_return std::move(*taken);
    const auto asked = Clock::now();
    auto waiting = wait_for_turn(network);
    auto turn = co_await std::move(waiting);
    if (!turn && turn.error() != LoginCheckBusy::Left) {
      note_busy(network, address, turn.error(), asked);
    }
    co_return turn;
  }

  const LoginCheckLimits limits;
  core::OwnerSemaphore permits;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::size_t> in_turn;  // only addresses with checks
  LoginHistory history;
  core::WarnThrottle busy_warnings;
};

LoginCheckLimits read_login_check_limits(unsigned logical_processors) {
  LoginCheckLimits limits;
  limits.checks = env::env_usize("CX_MQTT_LOGIN_CHECKS",
                                 std::max<std::size_t>(2, logical_processors / 2));
  limits.share = std::max<std::size_t>(1, limits.checks / 4);
  limits.queue_per_address =
      env::env_usize("CX_MQTT_LOGIN_QUEUE_PER_ADDRESS", limits.queue_per_address);
  return limits;
}

LoginChecks::LoginChecks(LoginCheckLimits limits) : state_(std::make_shared<State>(limits)) {}

LoginChecks::~LoginChecks() { state_->permits.close(); }

asio::awaitable<std::expected<std::shared_ptr<core::LinkToken>, LoginCheckBusy>>
LoginChecks::take_turn(std::string address) {
  std::string network = core::client_network(address);
  auto taking = state_->take_turn(network, std::move(address));
  auto turn = co_await std::move(taking);
  if (!turn) co_return std::unexpected(turn.error());
  co_return std::make_shared<State::TakenTurn>(state_.get(), std::move(network), std::move(*turn));
}

asio::awaitable<std::expected<bool, LoginCheckBusy>> LoginChecks::run_blocking(
    std::string address, std::function<bool()> check, std::shared_ptr<core::LinkToken> turn_token) {
  std::string network = core::client_network(address);
  auto taking = state_->take_turn(network, std::move(address), std::move(turn_token));
  auto turn = co_await std::move(taking);
  if (!turn) co_return std::unexpected(turn.error());
  // The turn goes with the job, so that it is given back when the check ends, even when its
  // caller has stopped waiting.
  auto held = std::make_shared<std::optional<State::Turn>>(std::move(*turn));
  auto job = [check = std::move(check), held, state = state_, network = std::move(network)]() {
    const bool ok = check();
    state->note_verdict(network, ok);
    held->reset();
    return ok;
  };
  auto checking = core::run_blocking(std::move(job));
  auto outcome = co_await std::move(checking);
  co_return outcome && *outcome;
}

asio::awaitable<std::expected<bool, LoginCheckBusy>> LoginChecks::run(
    std::string address, std::function<asio::awaitable<std::optional<bool>>()> check,
    std::shared_ptr<core::LinkToken> turn_token) {
  std::string network = core::client_network(address);
  auto taking = state_->take_turn(network, std::move(address), std::move(turn_token));
  auto turn = co_await std::move(taking);
  if (!turn) co_return std::unexpected(turn.error());
  auto checking = check();
  const std::optional<bool> ok = co_await std::move(checking);
  if (!ok) co_return false;
  state_->note_verdict(network, *ok);
  co_return *ok;
}

const LoginCheckLimits& LoginChecks::limits() const { return state_->limits; }

std::size_t LoginChecks::checks_of(const std::string& address) const {
  const std::string network = core::client_network(address);
  std::lock_guard lock(state_->mutex);
  const auto it = state_->in_turn.find(network);
  return it == state_->in_turn.end() ? 0 : it->second;
}

}  // namespace corvane::mqtt
