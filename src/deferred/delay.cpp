/*
 * Turns a delay value into either an in-process sleep or a suspension request on the attempt's
 * record. delay_kind passes the action's value to run_delay_action, which has plan_delay choose
 * the branch and then waits on a timer only for the in-process one. The outcome comes back to
 * delay_kind, which writes the record: an error, an answer, or a suspension with its data. Nothing
 * is slept for a suspension.
 */
#include "deferred/delay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "runners/retry_policy.hpp"

namespace corvane::deferred {

boost::json::value delayed_answer(TextDuration d) {
  return boost::json::object{{"delayed_ms", d.whole_millis()}};
}

std::expected<DelayPlan, std::string> plan_delay(const boost::json::value& value,
                                                 std::uint64_t max_secs, bool store_available) {
  auto d = parse_delay(value);
  if (!d) return std::unexpected(std::move(d.error()));
  // The limit is inclusive: with max_secs 60, exactly 60 s is slept, while 60 s and one nanosecond
  // goes on to the store check.
  if (*d <= TextDuration{max_secs, 0}) return DelayInProcess{delayed_answer(*d)};
  if (store_available) {
    // Only whole seconds are compared and kept, so 90 s and 500 ms suspends for 90.
    if (d->seconds <= kSuspendCeilingSecs) return DelaySuspend{d->seconds};
    return std::unexpected(fmt::format("delay {} is longer than the {} ceiling for a suspended run",
                                       format_duration(*d),
                                       format_duration({kSuspendCeilingSecs, 0})));
  }
  return std::unexpected(fmt::format(
      "delay {} exceeds the in-process maximum of {} (CORVANE__MAX_DELAY_SECS), and there is no "
      "durable run store to suspend the run into. Set CORVANE__DATABASE_URL so the scheduler can "
      "resume it, or shorten the delay.",
      format_duration(*d), format_duration({max_secs, 0})));
}

boost::asio::awaitable<std::expected<DelayPlan, std::string>> run_delay_action(
    boost::json::value value, bool store_available) {
  auto plan = plan_delay(value, runners::max_delay_secs(), store_available);
  if (!plan || std::holds_alternative<DelaySuspend>(*plan)) co_return plan;
  // The plan carries the answer but not the duration, so the value is parsed again for the timer.
  auto d = parse_delay(value);
  if (!d) co_return std::unexpected(std::move(d.error()));
  // A zero delay answers at once, without a timer.
  if (d->seconds != 0 || d->nanos != 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d->to_chrono());
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
  co_return DelayInProcess{delayed_answer(*d)};
}

// The action must have its delay set, since it is dereferenced unchecked.
boost::asio::awaitable<void> delay_kind(runners::Attempt& attempt) {
  auto& record = attempt.record;
  auto op = run_delay_action(*record.action->delay, attempt.run.services->has_run_store());
  auto outcome = co_await std::move(op);
  if (!outcome) {
    record.error = std::move(outcome.error());
    co_return;
  }
  if (auto* slept = std::get_if<DelayInProcess>(&*outcome)) {
    record.set_data(std::move(slept->answer));
    co_return;
  }
  const std::uint64_t seconds = std::get<DelaySuspend>(*outcome).seconds;
  record.suspend_for_secs = seconds;
  record.set_data(boost::json::object{{"deferred_secs", seconds}});
}

}  // namespace corvane::deferred
