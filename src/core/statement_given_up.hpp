#pragma once
// What became of a database statement whose caller stopped waiting for it (its time-out, the
// run's deadline, a cancelled run): the driver asked the server to end it and waited a bounded
// time to learn how it ended. The call ends in `StatementGivenUp`, a cancellation like any other
// to whatever catches one, which says what the server did with the statement.

#include <chrono>
#include <string_view>

#include <boost/system/system_error.hpp>

namespace corvane::core {

enum class GivenUp {
  Cancelled,  // the server ended it and nothing of it was committed
  Completed,  // it had completed, and what it wrote was committed, before the cancel reached it
  Unknown,    // the cancel could not be confirmed in time: it may have committed
};

// The outcome as the action's error says it, after the failure it follows.
std::string_view given_up_text(GivenUp outcome);

// How long a driver waits, after it asked for the cancel, to learn how the statement ended.
inline constexpr std::chrono::seconds kGiveUpGrace{5};

class StatementGivenUp : public boost::system::system_error {
 public:
  explicit StatementGivenUp(GivenUp outcome);
  GivenUp outcome() const { return outcome_; }
  // The outcome's text.
  const char* what() const noexcept override;

 private:
  GivenUp outcome_;
};

}  // namespace corvane::core
