#include "runners/realtime_kind.hpp"

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh.hpp"
#include "realtime/mqtt_sink.hpp"
#include "runners/references.hpp"

namespace corvane::runners {

std::string publish_organization(const RunContext& run) {
  if (!run.organization_id.empty()) return run.organization_id;
  if (run.services && run.services->default_org_id) return *run.services->default_org_id;
  return {};
}

boost::asio::awaitable<void> run_ws_publish_kind(Attempt& a) {
  const auto& settings = *a.record.action->ws_publish;
  auto list = resolve_text_list(settings.channels, a.run);
  auto channels = co_await std::move(list);
  if (channels.empty()) {
    a.record.error = "ws_publish: no channels resolved to publish to";
    co_return;
  }
  boost::json::value payload;
  if (settings.data) {
    auto resolve = resolve_marked_value(*settings.data, a.run);
    payload = co_await std::move(resolve);
  } else if (a.run.input && a.run.input->body) {
    payload = *a.run.input->body;
  }
  auto flag = resolve_flag(settings.retain, a.run);
  const bool retain = co_await std::move(flag);

  boost::json::array published;
  published.reserve(channels.size());
  for (const auto& channel : channels) published.emplace_back(channel);
  auto publish = realtime::realtime_publish(publish_organization(a.run), std::move(channels),
                                            std::move(payload), retain);
  const std::size_t delivered = co_await std::move(publish);
  boost::json::object data;
  data["published"] = std::move(published);
  data["delivered"] = delivered;
  a.record.set_data(std::move(data));
}

boost::asio::awaitable<void> run_mqtt_publish_kind(Attempt& a) {
  const auto& settings = *a.record.action->mqtt_publish;
  auto list = resolve_text_list(settings.topics, a.run);
  auto topics = co_await std::move(list);
  if (topics.empty()) {
    a.record.error = "mqtt_publish: no topics resolved to publish to";
    co_return;
  }
  boost::json::value value;
  if (settings.data) {
    auto resolve = resolve_marked_value(*settings.data, a.run);
    value = co_await std::move(resolve);
  } else if (a.run.input && a.run.input->body) {
    value = *a.run.input->body;
  }
  // A string goes out as its text, anything else as compact JSON.
  std::string payload = value.is_string() ? std::string(value.as_string()) : json::to_text(value);
  const std::uint8_t qos = settings.qos.value_or(0);
  auto flag = resolve_flag(settings.retain, a.run);
  const bool retain = co_await std::move(flag);

  const std::string org = publish_organization(a.run);
  auto publish = realtime::publish_mqtt(org, topics, payload, qos, retain);
  const std::size_t delivered = co_await std::move(publish);
  boost::json::array published;
  published.reserve(topics.size());
  for (const auto& topic : topics) published.emplace_back(topic);
  auto forward = realtime::forward_mqtt_to_mesh(org, std::move(topics), std::move(payload), qos,
                                                retain);
  co_await std::move(forward);
  boost::json::object data;
  data["published"] = std::move(published);
  data["delivered"] = delivered;
  data["qos"] = qos;
  data["retain"] = retain;
  a.record.set_data(std::move(data));
}

}  // namespace corvane::runners
