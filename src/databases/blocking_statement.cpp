#include "databases/blocking_statement.hpp"

#include "core/timeout.hpp"

namespace corvane::databases {

BlockingStatement::BlockingStatement() : permit_(end_.try_acquire()) {}

bool BlockingStatement::start(std::function<void()> interrupt) {
  std::lock_guard lock(mutex_);
  if (given_up_) return false;
  started_ = true;
  interrupt_ = std::move(interrupt);
  return true;
}

void BlockingStatement::finish(core::GivenUp ended) {
  std::lock_guard lock(mutex_);
  interrupt_ = nullptr;
  ended_ = ended;
}

boost::asio::awaitable<core::GivenUp> BlockingStatement::give_up() {
  {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    if (interrupt_) interrupt_();
  }
  auto waiting = core::with_timeout(end_.acquire(), core::kGiveUpGrace);
  auto waited = co_await std::move(waiting);
  if (!waited || !*waited) co_return core::GivenUp::Unknown;
  std::lock_guard lock(mutex_);
  // A job that stopped without saying (it threw) may have left anything.
  co_return ended_.value_or(started_ ? core::GivenUp::Unknown : core::GivenUp::Cancelled);
}

}  // namespace corvane::databases
