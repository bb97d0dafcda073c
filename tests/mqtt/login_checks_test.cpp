// The login checks shared out per client address: of one address's logins, those past its share
// and its queue are refused at once and a queued one that would wait past the bound is refused
// at it, while another address's login is checked at once, ahead of the first address's queue;
// and the waiting ranked by what their networks' logins got lately.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/login_checks.hpp"
#include "support/client_cases.hpp"
#include "support/test_runtime.hpp"

namespace corvane::mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each check takes this long; the numbers below leave 200 ms or more either side of every turn.
constexpr auto kCheckTime = 400ms;

struct Case {
  std::string who;
  std::string address;
  std::expected<bool, LoginCheckBusy> verdict;
  int answered;  // the cases answered at the same moment share the rank
};

// The answers in the order they came, each with the case it answers.
struct Answers {
  std::mutex mutex;
  std::vector<const Case*> order;
  std::vector<std::expected<bool, LoginCheckBusy>> verdicts;
};

// One login of `address` whose check takes `time`; its answer noted under `sent`.
asio::awaitable<void> check_and_note(LoginChecks& checks, Answers& answers, const Case* sent,
                                     std::string address,
                                     std::chrono::milliseconds time = kCheckTime) {
  auto executor = co_await asio::this_coro::executor;
  std::function<asio::awaitable<std::optional<bool>>()> check =
      [executor, time]() -> asio::awaitable<std::optional<bool>> {
    asio::steady_timer timer(executor, time);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  };
  auto checking = checks.run(std::move(address), std::move(check));
  auto verdict = co_await std::move(checking);
  std::lock_guard lock(answers.mutex);
  answers.order.push_back(sent);
  answers.verdicts.push_back(verdict);
}

// Whether `address` comes to hold `held` checks, running or waiting, within a bound that only
// ends the wait.
bool held_within(const LoginChecks& checks, const std::string& address, std::size_t held) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (checks.checks_of(address) == held) return true;
  }
  return false;
}

// Sends a login of each case, one after the other, each in its place in the queue before the
// next; each check takes kCheckTime.
void queue_in_order(LoginChecks& checks, Answers& answers, const std::vector<Case>& cases) {
  auto& runtime = corvane::testing::test_runtime();
  for (const auto& c : cases) {
    asio::co_spawn(runtime.io_context(), check_and_note(checks, answers, &c, c.address),
                   asio::detached);
    EXPECT_TRUE(held_within(checks, c.address, 1u)) << c.who;
  }
}

// Waits until `count` answers have come (within a bound that only ends the wait).
void answered_within(Answers& answers, std::size_t count) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    std::lock_guard lock(answers.mutex);
    if (answers.order.size() >= count) return;
  }
}

// Once all the cases are answered: each was answered in its rank, with its verdict.
void expect_answered_in_order(Answers& answers, const std::vector<Case>& cases) {
  answered_within(answers, cases.size());
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.order.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers.order[i]->answered, static_cast<int>(i)) << answers.order[i]->who;
    EXPECT_EQ(answers.verdicts[i], answers.order[i]->verdict) << answers.order[i]->who;
  }
}

TEST(MqttLoginChecks, OneAddressWaitsBehindItselfAndIsRefusedPastItsBounds) {
  // Two checks at once, one of them per address, two more waiting per address, a wait of 600 ms.
  LoginChecks checks({.checks = 2, .share = 1, .queue_per_address = 2, .max_wait = 600ms});
  // Sent in this order, all at once.
  const std::vector<Case> cases = {
      // The flood's first is checked at once (0-400 ms), its second waits and runs at 400 ms.
      {"flood 1", "10.0.0.2", true, 1},
      {"flood 2", "10.0.0.2", true, 3},
      // Its third would get its turn at 800 ms: refused at the bound of the wait.
      {"flood 3", "10.0.0.2", std::unexpected(LoginCheckBusy::WaitedTooLong), 2},
      // Past its share and its queue: refused without waiting.
      {"flood 4", "10.0.0.2", std::unexpected(LoginCheckBusy::QueueFull), 0},
      {"flood 5", "10.0.0.2", std::unexpected(LoginCheckBusy::QueueFull), 0},
      // Another address is checked at once, beside the flood's first, not behind its queue.
      {"other", "10.0.0.1", true, 1},
  };
  Answers answers;
  auto& runtime = corvane::testing::test_runtime();
  for (const auto& c : cases) {
    asio::co_spawn(runtime.io_context(), check_and_note(checks, answers, &c, c.address),
                   asio::detached);
  }
  // The flood's share and its queue of two, held until its first check ends at 400 ms.
  EXPECT_TRUE(held_within(checks, "10.0.0.2", 3u)) << "the flood's share and its queue of two";
  // A blocking check of a third address, on the blocking pool, also has its turn at once.
  auto blocking = corvane::testing::run_on_test_runtime(
      checks.run_blocking("10.0.0.3", [] { return false; }));
  EXPECT_EQ(blocking, (std::expected<bool, LoginCheckBusy>(false)));
  // Every case answered by 800 ms on a quiet machine; the bound only ends the wait.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(answers.mutex);
    if (answers.order.size() == cases.size()) break;
  }
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.order.size(), cases.size());
  for (std::size_t i = 0; i < answers.order.size(); ++i) {
    const auto& c = *answers.order[i];
    SCOPED_TRACE(c.who);
    EXPECT_EQ(answers.verdicts[i], c.verdict);
    if (i > 0) {
      EXPECT_GE(c.answered, answers.order[i - 1]->answered) << "answered too early";
    }
  }
  EXPECT_EQ(checks.checks_of("10.0.0.2"), 0u);
}

// An address whose logins were refused lately waits behind one whose were not, though it came
// first: its refused logins count against it.
TEST(MqttLoginChecks, AnAddressWithRefusedLoginsWaitsBehindTheOthers) {
  LoginChecks checks({.checks = 1, .share = 1, .queue_per_address = 1, .max_wait = 10s});
  auto refused = [&checks](const std::string& address) {
    return corvane::testing::run_on_test_runtime(checks.run_blocking(address, [] { return false; }));
  };
  // Two wrong passwords of 10.0.0.2 checked and refused.
  EXPECT_EQ(refused("10.0.0.2"), (std::expected<bool, LoginCheckBusy>(false)));
  EXPECT_EQ(refused("10.0.0.2"), (std::expected<bool, LoginCheckBusy>(false)));
  // 10.0.0.3 held the one check before, and passed: nothing counts against it.
  EXPECT_EQ(corvane::testing::run_on_test_runtime(
                checks.run_blocking("10.0.0.3", [] { return true; })),
            (std::expected<bool, LoginCheckBusy>(true)));
  const std::vector<Case> cases = {
      {"holder", "10.0.0.1", true, 0},
      {"refused before", "10.0.0.2", true, 2},
      {"passed before", "10.0.0.3", true, 1},
  };
  Answers answers;
  queue_in_order(checks, answers, cases);
  expect_answered_in_order(answers, cases);
}

// Of the waiting, a network whose logins were admitted goes first, then one the node knows
// nothing of, then those whose logins were refused, fewest refusals first, whatever order they
// came in: an admitted login does not wipe the refusals before it, and a check that reached no
// verdict (the store of credentials could not be asked) is no refusal. Before, a network new to
// the node ranked as one whose logins pass, and one admission forgot every refusal of its network.
TEST(MqttLoginChecks, NetworksRankByWhatTheirLoginsGotLately) {
  LoginChecks checks({.checks = 1, .share = 1, .queue_per_address = 1, .max_wait = 10s});
  const auto checked = [&checks](const std::string& address, bool verdict) {
    EXPECT_EQ(corvane::testing::run_on_test_runtime(
                  checks.run_blocking(address, [verdict] { return verdict; })),
              (std::expected<bool, LoginCheckBusy>(verdict)));
  };
  // A check that could not ask the store of credentials reaches no verdict: no refusal.
  const auto unanswered = [&checks](const std::string& address) {
    std::function<asio::awaitable<std::optional<bool>>()> check =
        []() -> asio::awaitable<std::optional<bool>> { co_return std::nullopt; };
    EXPECT_EQ(corvane::testing::run_on_test_runtime(checks.run(address, std::move(check))),
              (std::expected<bool, LoginCheckBusy>(false)));
  };
  checked("10.0.0.2", false);
  checked("10.0.0.2", false);
  checked("10.0.0.5", false);
  checked("10.0.0.5", true);
  checked("10.0.0.3", true);
  unanswered("10.0.0.6");
  unanswered("10.0.0.6");
  // Queued in this order behind the holder's check.
  const std::vector<Case> cases = {
      {"holder", "10.0.0.1", true, 0},
      {"refused twice", "10.0.0.2", true, 5},
      {"refused once, then admitted", "10.0.0.5", true, 4},
      {"new to the node", "10.0.0.4", true, 2},
      {"checked twice with no verdict", "10.0.0.6", true, 3},
      {"admitted", "10.0.0.3", true, 1},
  };
  Answers answers;
  queue_in_order(checks, answers, cases);
  expect_answered_in_order(answers, cases);
}

// A login answered busy is no refusal, and its network keeps the place in line its first login
// took: asking again, it goes before a newcomer that came while it waited. One check, held 1.6 s;
// a wait of at most 1 s. Each turn has 200 ms or more either side.
TEST(MqttLoginChecks, ANetworkAnsweredBusyKeepsItsPlaceInLine) {
  using namespace std::chrono;
  LoginChecks checks({.checks = 1, .share = 1, .queue_per_address = 1, .max_wait = 1000ms});
  const std::vector<Case> cases = {
      {"holder, checked from 0 to 1.6 s", "10.0.0.1", true, 1},
      // Asks at 0 and is answered busy at 1 s, then asks again at once: checked at 1.6 s.
      {"busy, first login", "10.0.0.2", std::unexpected(LoginCheckBusy::WaitedTooLong), 0},
      {"busy, asking again", "10.0.0.2", true, 3},
      // Asks at 0.8 s: at 1.6 s it stands behind the second login of the first, and its wait
      // ends at 1.8 s.
      {"newcomer", "10.0.0.3", std::unexpected(LoginCheckBusy::WaitedTooLong), 2},
  };
  Answers answers;
  auto& runtime = corvane::testing::test_runtime();
  const auto start = steady_clock::now();
  const auto spawn = [&](const Case& c, milliseconds time) {
    asio::co_spawn(runtime.io_context(), check_and_note(checks, answers, &c, c.address, time),
                   asio::detached);
  };
  spawn(cases[0], 1600ms);
  EXPECT_TRUE(held_within(checks, "10.0.0.1", 1u));
  spawn(cases[1], 400ms);
  std::this_thread::sleep_until(start + 800ms);
  spawn(cases[3], 600ms);
  answered_within(answers, 1);
  spawn(cases[2], 400ms);
  expect_answered_in_order(answers, cases);
  std::cout << "answered after "
            << duration_cast<milliseconds>(steady_clock::now() - start).count() << " ms\n";
}

// A turn taken ahead of its login's check (the proxy takes it before it opens the login's broker
// link) holds one of the checks until the check of that login takes it over: that check runs in
// it at once, and only a login of the network it was taken for, at the checks that gave it, may;
// any other login waits for a turn of its own, here past its bound while the turn is held.
TEST(MqttLoginChecks, ATurnTakenAheadIsTheOneItsLoginsCheckRunsIn) {
  LoginChecks checks({.checks = 1, .share = 1, .queue_per_address = 4, .max_wait = 500ms});
  LoginChecks others({.checks = 1, .share = 1, .queue_per_address = 4, .max_wait = 500ms});
  const auto take = [](LoginChecks& at, const std::string& address) {
    auto taken = corvane::testing::run_on_test_runtime(at.take_turn(address));
    EXPECT_TRUE(taken.has_value()) << address;
    return taken ? *taken : nullptr;
  };
  const auto turn = take(checks, "10.0.0.2");
  const auto elsewhere = take(others, "10.0.0.2");
  const std::expected<bool, LoginCheckBusy> checked(true);
  const std::expected<bool, LoginCheckBusy> busy(std::unexpected(LoginCheckBusy::WaitedTooLong));
  struct TurnCase {
    const char* label;
    std::string address;
    std::shared_ptr<core::LinkToken> token;
    std::expected<bool, LoginCheckBusy> verdict;
  };
  const TurnCase cases[] = {
      {"another network's login with the turn", "10.0.0.3", turn, busy},
      {"the network's login with a turn of other checks", "10.0.0.2", elsewhere, busy},
      {"the network's login without a turn", "10.0.0.2", nullptr, busy},
      {"the network's login with its turn", "10.0.0.2", turn, checked},
      {"another network's, once the turn's check ended", "10.0.0.3", nullptr, checked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::testing::run_on_test_runtime(
                  checks.run_blocking(c.address, [] { return true; }, c.token)),
              c.verdict)
        << c.label;
  }
  EXPECT_EQ(checks.checks_of("10.0.0.2"), 0u);
}

// The checks count an address by its network (tests/support/client_cases.hpp): while one
// address's check runs, another address of its IPv6 /64 holds it too, one of another network
// does not.
TEST(MqttLoginChecks, AddressesOfOneNetworkHoldOneShare) {
  LoginChecks checks({.checks = 2, .share = 1, .queue_per_address = 1, .max_wait = 10s});
  auto& runtime = corvane::testing::test_runtime();
  for (const auto& c : corvane::testing::network_cases()) {
    SCOPED_TRACE(c.label);
    Answers answers;
    const Case login{c.label, c.first, true, 0};
    asio::co_spawn(runtime.io_context(), check_and_note(checks, answers, &login, c.first),
                   asio::detached);
    EXPECT_TRUE(held_within(checks, c.first, 1u));
    EXPECT_EQ(checks.checks_of(c.second), c.one_network ? 1u : 0u);
    // Answered before the next case: the answers are noted here.
    for (auto until = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(1ms)) {
      std::lock_guard lock(answers.mutex);
      if (answers.order.size() == 1 || std::chrono::steady_clock::now() > until) break;
    }
    std::lock_guard lock(answers.mutex);
    ASSERT_EQ(answers.order.size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::mqtt
