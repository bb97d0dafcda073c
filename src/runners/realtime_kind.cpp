#include "runners/realtime_kind.hpp"

#include <boost/json.hpp>

#include "realtime/hub.hpp"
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

}  // namespace corvane::runners
