#include "runners/http_kind.hpp"

#include <boost/json.hpp>

#include "core/log.hpp"
#include "http_client/http_action.hpp"
#include "http_client/idempotency.hpp"
#include "runners/kind_metrics.hpp"
#include "runners/outcome_rules.hpp"

namespace corvane::runners {

namespace {

std::optional<config::TransportFailure> transport_failure(http_client::FailureClass kind) {
  switch (kind) {
    case http_client::FailureClass::Timeout: return config::TransportFailure::Timeout;
    case http_client::FailureClass::Connect: return config::TransportFailure::Connect;
    case http_client::FailureClass::Other: break;
  }
  return std::nullopt;
}

std::string_view action_name(const Attempt& a) {
  return a.record.name ? std::string_view(*a.record.name) : std::string_view();
}

}  // namespace

void log_http_error(std::string_view config, std::string_view interface,
                    std::string_view action_name, std::string_view error) {
  CORVANE_ERROR("corvane_actions::run_actions", "http error", {"config", config},
                {"interface", interface},
                {"name", action_name},
                {"error", error});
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
  if (a.stream) {
    call.listener = [sink = a.stream](std::string_view piece) { sink->send(piece); };
  }
  std::optional<config::StatusExpectation> expect_status = request.expect_status;

  const WallTime start = wall_now();
  auto op = http_client::paginate_http_kept(request, std::move(call));
  auto outcome = co_await std::move(op);
  const std::uint64_t duration_ms = whole_millis(wall_between(start, wall_now()));

  // The status label says whether a response came back, not whether its status was expected.
  record_action_duration(a, "corvane_http_action_duration_ms", outcome.has_value(), duration_ms);
  if (!outcome) {
    record.error = std::move(outcome.error().message);
    record.transport_failure = transport_failure(outcome.error().kind);
    log_http_error(a.run.config_name(), a.run.interface_name, action_name(a), *record.error);
    co_return;
  }
  boost::json::value value = std::move(*outcome);
  if (auto* object = value.if_object()) (*object)["duration_ms"] = duration_ms;
  if (auto message = status_failure_message(expect_status, action.assert_, value)) {
    record.error = std::move(*message);
    log_http_error(a.run.config_name(), a.run.interface_name, action_name(a), *record.error);
  }
  // The response stays readable to later actions and assertions, also when its status failed.
  record.set_data(std::move(value));
}

}  // namespace corvane::runners
