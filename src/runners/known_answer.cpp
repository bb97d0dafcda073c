#include "runners/known_answer.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "config/types/integration_config.hpp"
#include "core/lane_timeout.hpp"
#include "core/log.hpp"
#include "http_client/answer_hold.hpp"
#include "http_client/http_action.hpp"
#include "plan/exec_plan.hpp"
#include "plan/road.hpp"
#include "runners/action_failure.hpp"
#include "runners/fast_edit.hpp"
#include "runners/fast_switches.hpp"
#include "runners/http_kind.hpp"
#include "runners/outcome_rules.hpp"
#include "runners/run_actions.hpp"
#include "runners/run_context.hpp"
#include "telemetry/trace.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

namespace op = plan::op;

// How the one outside call of a known run went: as run_http_kind leaves its record, and the
// visit's times as the action runner takes them.
struct CallOutcome {
  std::optional<std::string> error;
  boost::json::value data;
  // What the data holds of the node's answer bytes, until the answer is written.
  std::shared_ptr<http_client::AnswerHold> held;
  WallTime started;
  WallTime ended;
};

// The HTTP action's call, as run_http_kind makes it for an action that sends the settings as
// they stand, settled as it settles it; the outcome left in `out`.
boost::asio::awaitable<void> call_into(const config::Action& action, http_client::HttpCall call,
                                       ActionSite site, CallOutcome& out) {
  const config::HttpRequest& request = *action.http;
  apply_page_rule(call, action, request.expect_status);
  out.started = wall_now();
  auto op = http_client::paginate_http_kept(request, std::move(call));
  auto outcome = co_await std::move(op);
  out.ended = wall_now();
  const std::uint64_t duration_ms = whole_millis(wall_between(out.started, out.ended));
  auto settled = settle_http_call(std::move(outcome), duration_ms, action, request.expect_status);
  if (settled.error) {
    log_action_failure(ActionKind::Http, site, *settled.error,
                       {out.started, wall_between(out.started, out.ended)});
  }
  out.error = std::move(settled.error);
  if (settled.data) out.data = std::move(*settled.data);
}

// The action's time limit on the lane's deadline list, without a task of its own: when it
// passes, the call is interrupted (it then ends at once, by a throw) and the run reports the
// limit, as with_lane_timeout does for the action runner's visit.
struct CallLimit {
  core::detail::LaneDeadlines& lane;
  core::detail::LaneDeadline entry;
  http_client::CallInterrupt interrupt;
  bool passed = false;

  CallLimit(core::detail::LaneDeadlines& list, std::chrono::milliseconds limit) : lane(list) {
    entry.owner = this;
    entry.expire = [](void* owner) {
      auto& self = *static_cast<CallLimit*>(owner);
      self.passed = true;
      self.interrupt.interrupt();
    };
    core::detail::add_deadline(lane, entry, limit);
  }
  ~CallLimit() {
    if (entry.listed) core::detail::remove_deadline(lane, entry);
  }
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;
};

// The call under the action's time limit, its failures as the action runner records them: a
// limit that passed, or a visit that threw, leaves the record as it was before the visit (no
// data) with the failure as its error, the times the visit took and the failure told.
boost::asio::awaitable<CallOutcome> timed_call(const config::Action& action, ActionSite site,
                                               const telemetry::SpanContext& trace,
                                               std::string_view client) {
  CallOutcome out;
  http_client::HttpCall call;
  call.action_timeout = action.timeout;
  call.trace_parent = trace;
  call.answer_hold =
      std::make_shared<http_client::AnswerHold>(Owner::client_of(Owner::node(), client));
  out.held = call.answer_hold;
  const auto timeout = action_timeout(action);
  const WallTime started = wall_now();
  std::optional<std::string> failure;
  auto executor = co_await boost::asio::this_coro::executor;
  auto* lane = core::detail::lane_deadlines(
      boost::asio::query(executor, boost::asio::execution::context));
  try {
    if (lane != nullptr) {
      CallLimit limit(*lane, timeout.limit);
      call.interrupt = &limit.interrupt;
      bool passed = false;
      try {
        auto visit = call_into(action, std::move(call), site, out);
        co_await std::move(visit);
      } catch (...) {
        // A throw after the limit passed is the interruption's: the limit is the failure.
        if (!limit.passed) throw;
      }
      passed = limit.passed;
      if (passed) failure = action_timeout_error(timeout);
    } else {
      auto visit = call_into(action, std::move(call), site, out);
      auto limited = core::with_lane_timeout(std::move(visit), timeout.limit);
      if (auto done = co_await std::move(limited); !done) failure = action_timeout_error(timeout);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "action failed unexpectedly";
  }
  if (failure) {
    out = CallOutcome{};
    out.started = started;
    out.ended = wall_now();
    log_action_failure(ActionKind::Http, site, *failure,
                       {started, wall_between(started, out.ended)});
    out.error = std::move(failure);
  }
  co_return out;
}

// The answer of an interface that depends on nothing of the request (no actions, or a plan of
// literals answered by one text), whether or not it may be given.
std::optional<std::pair<std::uint16_t, std::string>> answer_of_plan(
    const config::Interface& interface) {
  using Answer = std::pair<std::uint16_t, std::string>;
  if (interface.actions.empty()) return Answer{200, R"({"data":{}})"};
  const auto* plan = interface.compiled.get();
  if (plan && plan->known && plan->known_body) return Answer{200, *plan->known_body};
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::string>> known_answer_at_once(
    const config::Interface& interface) {
  return answer_of_plan(interface);
}

boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> known_answer(
    const config::IntegrationConfig& config, const config::Interface& interface,
    std::string_view interface_name, const boost::json::value* body,
    std::chrono::system_clock::time_point started, const telemetry::SpanContext& trace,
    const RunServices& services, std::string_view client) {
  plan::RoadAsk ask;
  ask.known_answer = true;
  if (run_road(config, interface, plan::watch_now(ask), services).road != plan::Road::KnownAnswer) {
    co_return std::nullopt;
  }
  auto answering =
      answer_known(config, interface, interface_name, body, started, trace, services, client);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> answer_known(
    const config::IntegrationConfig& config, const config::Interface& interface,
    std::string_view interface_name, const boost::json::value* body,
    std::chrono::system_clock::time_point started, const telemetry::SpanContext& trace,
    const RunServices& services, std::string_view client) {
  using Answer = std::pair<std::uint16_t, std::string>;
  if (auto at_once = answer_of_plan(interface)) co_return at_once;
  const auto* plan = interface.compiled.get();
  if (plan == nullptr || !plan->known) co_return std::nullopt;

  const auto since = started.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::uint64_t start_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  static const assertions::AssertServices no_services;
  const auto& assert_services = services.asserts ? *services.asserts : no_services;
  // Known answers are the self-hosted node's alone (the road is closed to managed runs).
  const Owner owner = Owner::node();

  // Every action but the call first: whatever declines does so before the call is made.
  struct Entry {
    std::optional<boost::json::value> own;
    const boost::json::value* data = nullptr;
    std::optional<std::string_view> message;
  };
  std::vector<Entry> entries(plan->actions.size());
  for (std::size_t i = 0; i < plan->actions.size(); ++i) {
    const auto& c = plan->actions[i];
    Entry& entry = entries[i];
    if (c.known_call) continue;
    if (const auto* literal = plan::known_literal(c)) {
      entry.data = literal;
      continue;
    }
    // The input as the fast path takes it; none declines.
    const boost::json::value* input = plan::body_input(c.input, body);
    if (input == nullptr) co_return std::nullopt;
    const config::Action& action = *c.raw;
    // The action's data: its input unless a check stores values into it or a transform
    // reshapes it, which work on a copy.
    if (action.assert_) {
      const config::Assert& block = *action.assert_;
      auto checking = assertions::check_asserts(std::nullopt, std::nullopt, *input, block, nullptr,
                                                assert_services, owner);
      auto checked = co_await std::move(checking);
      if (!checked) co_return std::nullopt;
      if (checked->is_object() && !checked->get_object().empty()) {
        entry.own = *input;
        if (entry.own->is_null()) *entry.own = boost::json::object();
        if (auto* object = entry.own->if_object()) {
          for (const auto& [name, value] : checked->get_object()) (*object)[name] = value;
        }
      }
      entry.message = block.success_message ? std::string_view(*block.success_message)
                                            : std::string_view("success");
    }
    if (const auto& steps = plan::known_steps(c); !steps.empty()) {
      if (!entry.own) entry.own = *input;
      for (const auto& step : steps) {
        if (!apply_fast_step(*entry.own, step)) co_return std::nullopt;
      }
    }
    entry.data = entry.own ? &*entry.own : input;
  }

  std::optional<CallOutcome> called;
  std::uint16_t status = 200;
  for (std::size_t i = 0; i < plan->actions.size(); ++i) {
    if (!plan->actions[i].known_call) continue;
    const config::Action& action = *plan->actions[i].raw;
    const ActionSite site{config.name, interface_name,
                          action.name ? std::string_view(*action.name) : std::string_view(), {}};
    auto calling = timed_call(action, site, trace, client);
    called = co_await std::move(calling);
    // A failed last action fails the run, which then answers 500 (no action sets its own code).
    if (called->error && i + 1 == plan->actions.size()) status = 500;
  }

  std::string out = R"({"data":{)";
  bool first = true;
  for (std::size_t i = 0; i < plan->actions.size(); ++i) {
    const auto& c = plan->actions[i];
    plan::KnownEntry entry;
    if (c.known_call) {
      entry.time_ms = whole_millis(wall_between(called->started, called->ended));
      entry.start_ms = whole_millis(called->started);
      entry.data = &called->data;
      if (called->error) entry.error = *called->error;
    } else {
      entry.start_ms = start_ms;
      entry.data = entries[i].data;
      entry.message = entries[i].message;
    }
    plan::append_known_entry(out, first, c, entry);
  }
  out += "}}";
  co_return Answer{status, std::move(out)};
}

}  // namespace corvane::runners
