#include "runners/envelope.hpp"

#include <limits>

#include <boost/json.hpp>

namespace corvane::runners {

namespace {

bool flag(const std::optional<bool>& b) { return b.value_or(false); }

// Skipped records never count as failures; an empty error list does.
bool is_failure(const ActionRun& r) {
  return !r.skipped && (r.error.has_value() || r.errors.has_value());
}


const std::optional<std::string>& configured_name(const ActionRun& r) {
  static const std::optional<std::string> none;
  return r.action ? r.action->name : none;
}


std::optional<std::uint16_t> first_error_code(const RecordList& results, bool failures_only) {
  for (const auto& r : results) {
    if (failures_only && !is_failure(r)) continue;
    if (r.http_code && *r.http_code >= 400) return r.http_code;
  }
  return std::nullopt;
}

boost::json::object headers_object(const config::NameMap<boost::json::value>& headers) {
  boost::json::object out;
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

InterfaceReply own_response(const config::ActionResponse& response,
                            std::optional<std::uint16_t> status) {
  InterfaceReply reply;
  if (response.headers) reply.headers = headers_object(*response.headers);
  reply.status = status;
  reply.body = response.body;
  return reply;
}

boost::json::value millis_value(WallTime t) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (t.seconds > max / 1000) return nullptr;
  std::uint64_t ms = t.seconds * 1000;
  std::uint64_t extra = t.nanos / 1'000'000;
  if (ms > max - extra) return nullptr;
  return ms + extra;
}

bool is_empty_data(const boost::json::value& v) {
  return v.is_null() || (v.is_array() && v.get_array().empty()) ||
         (v.is_object() && v.get_object().empty());
}

}  // namespace

std::optional<std::uint16_t> error_status_code(
    const RecordList& results, const std::optional<config::InterfaceResponse>& response) {
  // The run has failed when its last action failed, or, under a whole-run strategy, when any action
  // failed: a run whose own fallback action succeeded answers as that action did.
  const auto strategy = response && response->http_code_fallback_strategy
                            ? *response->http_code_fallback_strategy
                            : config::ErrorFallbackStrategy::LastAction;
  bool any_failure = false;
  for (const auto& r : results) any_failure = any_failure || is_failure(r);
  const bool last_failed = !results.empty() && !results.back().skipped && results.back().failed();
  const bool failed =
      any_failure && (last_failed || strategy != config::ErrorFallbackStrategy::LastAction);
  if (!failed) return std::nullopt;

  // A failed run always answers with an error status: the fallback applies even when the last
  // action has no configured name.
  if (!response) {
    if (auto code = first_error_code(results, false)) return code;
    return 500;
  }
  std::optional<std::uint16_t> status = response->http_code_on_error;
  if (response->http_code_inherit_error) {
    for (const auto& name : *response->http_code_inherit_error) {
      for (const auto& r : results) {
        if (!is_failure(r) || configured_name(r) != name) continue;
        if (r.http_code && *r.http_code >= 400) {
          status = r.http_code;
        } else if (const auto* obj = r.value().if_object()) {
          if (const auto* s = obj->if_contains("status")) {
            std::optional<std::uint64_t> n;
            if (s->is_uint64()) n = s->get_uint64();
            if (s->is_int64() && s->get_int64() >= 0) n = static_cast<std::uint64_t>(s->get_int64());
            if (n && *n >= 400 && *n <= 65535) status = static_cast<std::uint16_t>(*n);
          }
        }
        break;
      }
    }
  }
  if (status) return status;
  if (auto code = first_error_code(results, true)) return code;
  return response->http_code_fallback.value_or(500);
}

void find_responders(const RecordList& records, std::optional<ActionRun>& error_responder,
                     std::optional<ActionRun>& success_responder) {
  // A failure is any error, whether a text or a list: an action whose run failed never answers
  // with its success response. Either side answers only for an action that was attempted: one
  // that never ran (a run condition refused it) has no outcome of its own to answer with.
  for (const auto& r : records) {
    if (!r.completed || r.skipped || r.attempts == 0) continue;
    if (!error_responder && r.failed() && r.action->response_on_error) error_responder = r;
    if (!success_responder && !r.failed() && r.action->response_on_success) success_responder = r;
  }
}

InterfaceReply build_response_envelope(RecordList results,
                                       const std::optional<config::InterfaceResponse>& response,
                                       std::optional<ActionRun> error_responder,
                                       std::optional<ActionRun> success_responder) {
  if (error_responder && error_responder->action && error_responder->action->response_on_error) {
    const auto& own = *error_responder->action->response_on_error;
    return own_response(own, own.http_code.value_or(500));
  }
  if (success_responder && success_responder->action &&
      success_responder->action->response_on_success) {
    const auto& own = *success_responder->action->response_on_success;
    return own_response(own, own.http_code);
  }
  InterfaceReply reply;
  if (response) {
    reply.body = response->custom_body;
    if (response->headers) reply.headers = headers_object(*response->headers);
  }
  reply.status = error_status_code(results, response);

  boost::json::object envelope;
  for (auto& r : results) {
    static const config::Action no_settings;
    const config::Action& a = r.action ? *r.action : no_settings;
    std::string name = r.name ? *r.name : std::string();
    auto entry = [&]() -> boost::json::object& {
      auto& slot = envelope[name];
      if (!slot.is_object()) slot = boost::json::object();
      return slot.get_object();
    };
    if (!flag(a.hide_errors)) {
      if (r.errors && !r.errors->empty()) {
        boost::json::array list;
        for (const auto& e : *r.errors) list.emplace_back(e);
        entry()["errors"] = std::move(list);
      }
      if (r.error) entry()["error"] = *r.error;
    }
    if (!flag(a.hide_metrics)) {
      entry()["time.ms"] = millis_value(r.duration);
      entry()["time.start.ms"] = millis_value(r.started_at);
    }
    bool successful = !r.error && (!r.errors || r.errors->empty());
    bool shown = true;
    if (flag(a.hide_data_on_error)) shown = successful;
    if (flag(a.hide_data_on_success) && !r.error)
      shown = shown && r.errors && !r.errors->empty();
    if (flag(a.hide_data_on_empty) && is_empty_data(r.value())) shown = false;
    // The records are the envelope's own: a value no other holder reads is moved in.
    if (shown) entry()["data"] = r.take_value();
    if (r.message) entry()["message"] = *r.message;
  }
  reply.envelope = std::move(envelope);
  return reply;
}

}  // namespace corvane::runners
