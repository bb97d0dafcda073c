#pragma once
// The fast path: an interface compiled into an execution plan runs wave by wave without the
// action runner's passes, spans and suspension, and answers exactly as the action runner would.
// What it cannot carry to the end it declines; a declined run goes to the action runner with the
// records of the actions already run, so no outside effect (a request, a statement, a state write,
// a metric) happens twice.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "plan/exec_plan.hpp"
#include "plan/road.hpp"
#include "runners/run_actions.hpp"
#include "templates/run_scope.hpp"

namespace corvane::runners {

// One fast run of an interface run: the scope is the record the interface run holds for its whole
// life (its configuration, interface name and environment are read from there), the input is the
// scope's, shared while the fast path runs.
struct FastPathRequest {
  const templates::RunScope& scope;
  RunOrganization organization;
  std::shared_ptr<const config::Interface> interface;
  std::shared_ptr<const templates::InputData> input;
  SharedRecords outer_records;
  std::any extras;
  std::shared_ptr<const RunServices> services;
  // A trace window is open for the configuration: every action is recorded in full.
  bool trace_flag = false;
  // The caller writes `finished_body` as the reply (the database tail may be used).
  bool finished_body_allowed = false;
  std::shared_ptr<RunMarks> marks;
};

struct FastPathResult {
  // Answered: the action runner's outcome, or the complete reply text of the database tail.
  std::optional<RunOutcome> outcome;
  std::optional<std::string> finished_body;
  // Declined after some action ran: the records to continue from (one per action).
  std::optional<RecordList> continued;
  // Why it declined, for the log; a static text.
  std::string_view declined_because;
  bool declined() const { return !outcome && !finished_body; }
};

boost::asio::awaitable<FastPathResult> run_fast_path(FastPathRequest request);

// The one-query road's interfaces (plan/road.hpp).
using plan::one_query_interface;

}  // namespace corvane::runners
