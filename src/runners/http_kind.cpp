#include "runners/http_kind.hpp"

#include <boost/json.hpp>

#include "http_client/answer_hold.hpp"
#include "http_client/http_action.hpp"
#include "http_client/idempotency.hpp"
#include "runners/kind_metrics.hpp"
#include "runners/outcome_rules.hpp"
#include "runners/run_owner.hpp"

namespace corvane::runners {

namespace {

std::optional<config::TransportFailure> transport_failure(http_client::FailureClass kind) {
  switch (kind) {
    case http_client::FailureClass::Timeout: return config::TransportFailure::Timeout;
    case http_client::FailureClass::Connect: return config::TransportFailure::Connect;
    case http_client::FailureClass::Other:
    case http_client::FailureClass::BodyTooLarge: break;
  }
  return std::nullopt;
}

}  // namespace

HttpCallResult settle_http_call(std::expected<boost::json::value, http_client::HttpFailure> outcome,
                                std::uint64_t duration_ms, const config::Action& action,
                                const std::optional<config::StatusExpectation>& expect_status) {
  HttpCallResult result;
  if (!outcome) {
    result.error = std::move(outcome.error().message);
    result.transport_failure = transport_failure(outcome.error().kind);
    if (auto& answer = outcome.error().answer) {
      if (auto* object = answer->if_object()) (*object)["duration_ms"] = duration_ms;
      result.data = std::move(*answer);
    }
    return result;
  }
  boost::json::value value = std::move(*outcome);
  if (auto* object = value.if_object()) (*object)["duration_ms"] = duration_ms;
  if (auto message = status_failure_message(expect_status, action.assert_, value)) {
    result.error = std::move(*message);
  }
  result.data = std::move(value);
  return result;
}

void apply_page_rule(http_client::HttpCall& call, const config::Action& action,
                     std::optional<config::StatusExpectation> expect_status) {
  // The legacy switch never applies here: under it a failing page would be left out of the
  // merged list, which then reads as the whole list.
  call.page_refusal = [&action, expect = std::move(expect_status)](const boost::json::value& page) {
    return status_failure_message(expect, action.assert_, page, false);
  };
}

boost::asio::awaitable<void> run_http_kind(Attempt& a) {
  auto& record = a.record;
  const auto& action = *record.action;
  // The action's own settings, which the record keeps while the call runs; a copy only where an
  // idempotency key goes into it.
  std::optional<config::HttpRequest> keyed;
  if (record.execution_id) {
    keyed.emplace(*action.http);
    http_client::apply_idempotency_key(*keyed, *record.execution_id);
  }
  const config::HttpRequest& request = keyed ? *keyed : *action.http;
  http_client::HttpCall call;
  call.action_timeout = action.timeout;
  call.run_request = a.run.input;
  call.managed_mode = a.managed;
  call.trace_parent = a.run.trace;
  call.owner = run_owner(a.run);
  // The answer holds its bytes of the run's client's share until the run lets go of its data.
  auto held = std::make_shared<http_client::AnswerHold>(client_owner(a.run));
  call.answer_hold = held;
  if (a.stream) {
    call.listener = [sink = a.stream](std::string_view piece) { sink->send(piece); };
    call.event_listener = [sink = a.stream](const boost::json::value& event) {
      sink->send_event(event);
    };
  }
  std::optional<config::StatusExpectation> expect_status = request.expect_status;
  // Only a paged call asks each page; an unpaged call's answer is judged below.
  if (request.pagination) apply_page_rule(call, action, expect_status);

  const WallTime start = wall_now();
  auto op = http_client::paginate_http_kept(request, std::move(call));
  auto outcome = co_await std::move(op);
  const std::uint64_t duration_ms = whole_millis(wall_between(start, wall_now()));

  // The status label says whether a response came back, not whether its status was expected.
  record_action_duration(a, "corvane_http_action_duration_ms", outcome.has_value(), duration_ms);
  auto settled = settle_http_call(std::move(outcome), duration_ms, action, expect_status);
  if (settled.error) record.error = std::move(settled.error);
  if (settled.transport_failure) record.transport_failure = settled.transport_failure;
  if (settled.data) record.set_data(std::move(*settled.data), std::move(held));
}

}  // namespace corvane::runners
