/*
 * Translates between the HTTP servers' types and the runner's, and wraps the runner's functions as
 * callables a server can hold. A request passes through to_run_request, run_interface and
 * to_interface_reply in that order, mostly by moves, so what was handed over is spent afterwards.
 */
#include "runners/server_runs.hpp"

#include <boost/json/object.hpp>

#include "runners/known_answer.hpp"
#include "templates/run_scope.hpp"

namespace corvane::runners {

runners::RunRequest to_run_request(http_server::RunRequest request) {
  runners::RunRequest run;
  // Assigning through the RunScope reference fills only that part of the run; the other fields are
  // carried over one by one below, so a new one needs its own line.
  static_cast<templates::RunScope&>(run) = std::move(request);
  run.organization_uuid = std::move(request.organization);
  run.current_trace_context = request.trace;
  run.api_counter = std::move(request.api_counter);
  run.started = request.started;
  run.road = request.road;
  return run;
}

http_server::InterfaceReply to_interface_reply(runners::InterfaceResult result) {
  http_server::InterfaceReply reply;
  reply.raw_body = std::move(result.raw_body);
  reply.data = std::move(result.data);
  reply.http_code = result.http_code;
  // Without headers the reply's field stays as constructed; an empty object still sets it, to an
  // empty list.
  if (result.headers) {
    std::vector<std::pair<std::string, boost::json::value>> headers;
    headers.reserve(result.headers->size());
    for (auto& member : *result.headers) {
      // The result is owned here, so the value can be moved out; the key is only a view into the
      // object and has to be copied.
      headers.emplace_back(std::string(member.key()), std::move(member.value()));
    }
    reply.headers = std::move(headers);
  }
  return reply;
}

http_server::InterfaceRunner interface_runner(std::shared_ptr<const runners::RunServices> services,
                                              bool finished_bodies) {
  // The captures live in the callable and not in the coroutine's frame, so the callable must
  // outlive the runs it starts.
  return [services = std::move(services), finished_bodies](http_server::RunRequest request)
             -> boost::asio::awaitable<http_server::InterfaceReply> {
    auto run = to_run_request(std::move(request));
    run.accepts_finished_body = finished_bodies;
    auto op = runners::run_interface(std::move(run), services);
    co_return to_interface_reply(co_await std::move(op));
  };
}

http_server::KnownAnswer known_answers(std::shared_ptr<const runners::RunServices> services) {
  // Shares ownership of the services and dereferences them on each call, so they must not be null.
  return [services = std::move(services)](const config::IntegrationConfig& config,
                                          const config::Interface& interface,
                                          std::string_view interface_name,
                                          const boost::json::value* body,
                                          std::chrono::system_clock::time_point started,
                                          const telemetry::SpanContext& trace,
                                          std::string_view client) {
    return runners::answer_known(config, interface, interface_name, body, started, trace,
                                 *services, client);
  };
}

http_server::KnownAnswerAtOnce known_answers_at_once() {
  return [](const config::IntegrationConfig&, const config::Interface& interface) {
    return runners::known_answer_at_once(interface);
  };
}

}  // namespace corvane::runners
