#include "runners/realtime_kind.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/types/action_timeout.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh.hpp"
#include "realtime/mqtt_sink.hpp"
#include "runners/references.hpp"

namespace corvane::runners {

std::string publish_organization(const RunContext& run) {
  if (!run.organization.text.empty()) return run.organization.text;
  if (run.services && run.services->default_org_id) return *run.services->default_org_id;
  return {};
}

// Whether a WebSocket frame started the run: its organization is the one of the route the frame
// came on, `/ws/{organization}/...`.
bool started_by_websocket_frame(const RunContext& run) {
  return run.input && run.input->method && *run.input->method == "WS";
}

std::string realtime_organization(const RunContext& run) {
  if (run.services && run.services->managed()) return run_organization(run);
  // A frame's run publishes where the frame's connection and its fellow subscribers are.
  if (started_by_websocket_frame(run) && !run.organization.text.empty())
    return run.organization.text;
  // The node's: what a run without an organization of its own is given (HTTP, schedule, MQTT,
  // cli).
  RunContext node;
  node.services = run.services;
  return run_organization(node);
}

namespace {

// What both publish rows resolve: the target list, the payload (`data`, else the request body,
// else null) and the retain switch.
struct ResolvedPublish {
  std::vector<std::string> targets;
  boost::json::value payload;
  bool retain = false;
};

boost::asio::awaitable<ResolvedPublish> resolve_publish(boost::json::value targets,
                                                        std::optional<boost::json::value> data,
                                                        std::optional<boost::json::value> retain,
                                                        const RunContext& run) {
  ResolvedPublish out;
  auto list = resolve_text_list(std::move(targets), run);
  out.targets = co_await std::move(list);
  if (out.targets.empty()) co_return out;
  if (data) {
    auto resolve = resolve_marked_value(std::move(*data), run);
    out.payload = co_await std::move(resolve);
  } else if (run.input && run.input->body) {
    out.payload = *run.input->body;
  }
  auto flag = resolve_flag(std::move(retain), run);
  out.retain = co_await std::move(flag);
  co_return out;
}

// How long a QoS 1 or 2 publish waits for the node's publisher to take it: most of the action's
// time limit, so that the failure names the busy publisher before the limit cuts the action.
std::chrono::milliseconds publish_wait(const config::Action& action) {
  return config::action_timeout(action).limit * 9 / 10;
}

}  // namespace

boost::asio::awaitable<void> run_ws_publish_kind(Attempt& a) {
  const auto& settings = *a.record.action->ws_publish;
  auto resolving = resolve_publish(settings.channels, settings.data, settings.retain, a.run);
  auto resolved = co_await std::move(resolving);
  auto& channels = resolved.targets;
  if (channels.empty()) {
    a.record.error = "ws_publish: no channels resolved to publish to";
    co_return;
  }
  boost::json::value payload = std::move(resolved.payload);
  const bool retain = resolved.retain;

  boost::json::array published;
  published.reserve(channels.size());
  for (const auto& channel : channels) published.emplace_back(channel);
  // A self-hosted node's publishes reach the clients of /ws/<its organization>/... whatever
  // started the run, so one page watches what its routes, topics and schedules publish.
  auto publish = realtime::realtime_publish(realtime_organization(a.run), std::move(channels),
                                            std::move(payload), retain);
  const std::size_t delivered = co_await std::move(publish);
  boost::json::object data;
  data["published"] = std::move(published);
  data["delivered"] = delivered;
  a.record.set_data(std::move(data));
}

boost::asio::awaitable<void> run_mqtt_publish_kind(Attempt& a) {
  const auto& settings = *a.record.action->mqtt_publish;
  auto resolving = resolve_publish(settings.topics, settings.data, settings.retain, a.run);
  auto resolved = co_await std::move(resolving);
  auto& topics = resolved.targets;
  if (topics.empty()) {
    a.record.error = "mqtt_publish: no topics resolved to publish to";
    co_return;
  }
  // A string goes out as its text, anything else as compact JSON.
  std::string payload = value_text(resolved.payload);
  const std::uint8_t qos = settings.qos.value_or(0);
  const bool retain = resolved.retain;

  const std::string org = publish_organization(a.run);
  auto publish = realtime::publish_mqtt(org, topics, payload, qos, retain,
                                        publish_wait(*a.record.action));
  const auto outcome = co_await std::move(publish);
  boost::json::array published;
  published.reserve(topics.size());
  for (const auto& topic : topics) published.emplace_back(topic);
  auto forward = realtime::forward_mqtt_to_mesh(org, std::move(topics), std::move(payload), qos,
                                                retain);
  co_await std::move(forward);
  if (!outcome.error.empty()) {
    a.record.error = fmt::format("mqtt_publish: {} of {} topics not published: {}",
                                 outcome.dropped, published.size(), outcome.error);
    co_return;
  }
  boost::json::object data;
  data["published"] = std::move(published);
  data["delivered"] = outcome.delivered;
  data["dropped"] = outcome.dropped;
  data["qos"] = qos;
  data["retain"] = retain;
  a.record.set_data(std::move(data));
}

}  // namespace corvane::runners
