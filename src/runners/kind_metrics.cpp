#include "runners/kind_metrics.hpp"

namespace corvane::runners {

bool records_action_metrics(const Attempt& a) {
  return !a.managed && a.run.config && a.run.config->expose_metrics.value_or(false) &&
         a.run.services && a.run.services->metrics;
}

void record_action_duration(const Attempt& a, std::string_view metric, bool ok,
                            std::uint64_t duration_ms) {
  if (!records_action_metrics(a)) return;
  const MetricLabels labels = {{"config", a.run.config_name()},
                               {"interface", a.run.interface_name},
                               {"action", a.record.name ? *a.record.name : std::string()},
                               {"status", ok ? "ok" : "error"}};
  a.run.services->metrics->histogram_record(std::string(metric), labels,
                                            static_cast<double>(duration_ms));
}

}  // namespace corvane::runners
