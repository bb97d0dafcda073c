#pragma once
// The time limit of one connect to a database: a deadline that its steps share (opening the
// first connection, checking it), or none.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/timeout.hpp"

namespace corvane::core {

class ConnectLimit {
 public:
  ConnectLimit() = default;
  // The deadline counts from now.
  explicit ConnectLimit(std::optional<std::chrono::milliseconds> limit)
      : limit_(limit) {
    if (limit) deadline_ = std::chrono::steady_clock::now() + *limit;
  }

  const std::optional<std::chrono::milliseconds>& limit() const { return limit_; }

  // A step of the connect: its outcome, or nothing when the deadline passed first (the step is
  // then cancelled and waited for).
  template <typename T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> step) const {
    if (!deadline_) co_return std::optional<T>(co_await std::move(step));
    const auto left = std::max(*deadline_ - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    auto timing = with_timeout(std::move(step), left);
    auto timed = co_await std::move(timing);
    if (!timed) co_return std::nullopt;
    co_return std::move(*timed);
  }

  // Why a connect failed when its deadline passed.
  std::string passed_text() const {
    return "no connection within " + std::to_string(limit_ ? limit_->count() : 0) + " ms";
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace corvane::core
