#pragma once
// The action list runner: the actions of one interface run in passes, each action deciding
// through its gates whether it is ready; the records are published between passes; a pass that
// makes no progress ends the run; the end is the envelope or the suspension of the run.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/action_timeout.hpp"
#include "core/duration_text.hpp"
#include "core/statement_given_up.hpp"
#include "runners/action_run.hpp"
#include "runners/deferred_run.hpp"
#include "runners/run_context.hpp"
#include "templates/run_scope.hpp"

namespace corvane::runners {

struct RunOutcome {
  boost::json::value data;
  std::optional<boost::json::object> headers;
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> errors;
};

// One run of an interface's actions: its scope (configuration, interface, environment, input), its
// own, since the actions' run shares the input past the call.
struct RunActionsRequest : templates::RunScope {
  // The interface the calling run found (the scope names it); none: looked up by name.
  std::shared_ptr<const config::Interface> interface;
  std::optional<std::vector<DeferredAction>> saved_actions;
  RunOrganization organization;
  std::any extras;
  SharedRecords outer_records;
  std::shared_ptr<const RunServices> services;
  // The interface run's trace context.
  std::optional<telemetry::SpanContext> trace;
  // The records of a run the fast path handed over, one per action: completed ones are kept (their
  // outside effects happened) and the run continues from them.
  std::optional<RecordList> continued;
  std::shared_ptr<RunMarks> marks;
};

boost::asio::awaitable<RunOutcome> run_actions(RunActionsRequest request);

struct InterfaceReply;
// The outcome of a run answered by `reply`.
RunOutcome reply_outcome(InterfaceReply reply, std::optional<std::vector<std::string>> errors);

// The action that answers the run with its own response (`response_on_error`, else
// `response_on_success`) gets that response resolved now, when the run has ended, against the
// run's final results: its body and headers can name what the action itself produced, which the
// settings resolved before the action ran could not. The messages of a response that cannot be
// resolved are returned, and that action answers nothing (both responders are dropped).
boost::asio::awaitable<Messages> resolve_own_responses(std::optional<ActionRun>& error_responder,
                                                       std::optional<ActionRun>& success_responder,
                                                       const RunContext& run);

using config::ActionTimeout;
using config::action_timeout;
// The error of a visit that outlived its time limit; one whose database statement was given up
// says after it how the statement ended in the server.
std::string action_timeout_error(const ActionTimeout& timeout,
                                 std::optional<core::GivenUp> given_up = std::nullopt);

// Awaits `op`, keeping how a database statement it gave up on ended; the cancellation that says
// so goes on.
template <typename T>
boost::asio::awaitable<T> noting_given_up(boost::asio::awaitable<T> op,
                                          std::optional<core::GivenUp>& given_up) {
  try {
    co_return co_await std::move(op);
  } catch (const core::StatementGivenUp& ended) {
    given_up = ended.outcome();
    throw;
  }
}

using config::lookup_total_limit;

// The record of a visit that outlived its time limit: the record as it was before the visit,
// completed with the timeout's error and the time the visit took since `started`, the failure
// told and its `error_log` (of `resolved`, the settings as the visit resolved them, when it got
// that far) written. A lookup whose total limit ran out fails with its own message instead
// ("lookup::{name}: total timeout of {limit} exceeded", with its WARN event).
ActionRun timed_out_visit(const ActionRun& record, const ActionTimeout& timeout, WallTime started,
                          const RunContext& run, const config::Action* resolved,
                          std::optional<core::GivenUp> given_up = std::nullopt);

// The message of the records still waiting when a pass completed nothing.
std::string stall_message(const std::vector<std::string>& waiting);

// Clones of the run's records followed by clones of the outer ones.
SharedRecords publish_records(const RecordList& records, const SharedRecords& outer);

}  // namespace corvane::runners
