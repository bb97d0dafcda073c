#include "runners/database_kind.hpp"

#include <boost/json.hpp>

#include "runners/kind_metrics.hpp"

namespace corvane::runners {

namespace {

std::string joined(const Messages& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out.empty() ? std::string("a run-time marker of the query did not resolve") : out;
}

}  // namespace

databases::MarkerResolver run_marker_resolver(const RunContext& run) {
  return
      [&run](std::vector<databases::MarkerValue> markers)
          -> boost::asio::awaitable<std::expected<std::vector<boost::json::value>, std::string>> {
        const auto& services = *run.services;
        if (!services.interpolate_text || !services.interpolate_json) {
          co_return std::unexpected(std::string("template engine not available"));
        }
        std::vector<boost::json::value> values;
        values.reserve(markers.size());
        for (auto& marker : markers) {
          if (marker.as_text) {
            auto resolving = services.interpolate_text(std::move(marker.text), "query", run);
            auto text = co_await std::move(resolving);
            if (!text) co_return std::unexpected(joined(text.error()));
            values.emplace_back(std::move(*text));
            continue;
          }
          boost::json::value value(std::move(marker.text));
          auto resolving = services.interpolate_json(value, run);
          auto done = co_await std::move(resolving);
          if (!done) co_return std::unexpected(joined(done.error()));
          values.push_back(std::move(value));
        }
        co_return values;
      };
}

boost::asio::awaitable<void> run_database_kind(Attempt& a) {
  auto& record = a.record;
  const auto& services = *a.run.services;
  databases::StatementCall call;
  call.organization = a.run.organization.text;
  if (call.organization.empty() && services.default_org_id)
    call.organization = *services.default_org_id;
  call.configuration = a.run.config;
  call.mode = services.run_mode;
  call.markers = run_marker_resolver(a.run);

  const WallTime start = wall_now();
  auto executing = databases::execute_db_action(std::move(call), *record.action);
  auto outcome = co_await std::move(executing);
  const std::uint64_t duration_ms = whole_millis(wall_between(start, wall_now()));
  record_action_duration(a, "corvane_db_action_duration_ms", outcome.has_value(), duration_ms);

  if (outcome) {
    record.set_data(std::move(*outcome));
    co_return;
  }
  if (!record.errors) record.errors.emplace();
  record.errors->push_back(outcome.error());
}

}  // namespace corvane::runners
