#include "telemetry/api_counter.hpp"

#include "core/log.hpp"

#include <array>
#include <utility>

namespace corvane::telemetry {

void ApiCounter::add(Key key, std::uint64_t value) {
  std::lock_guard lock(mutex_);
  counts_[std::move(key)] += value;
}

std::uint64_t ApiCounter::total(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

std::vector<std::pair<ApiCounter::Key, std::uint64_t>> ApiCounter::counts() const {
  std::lock_guard lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

void record_api_counter(ApiCounter& counter, std::string_view family, std::string_view metric,
                        const ApiCounterLabels& labels, std::optional<std::uint64_t> value) {
  // The totals leave the process nowhere; at TRACE each sample is told, for an operator who
  // wants to see what a run counted.
  CORVANE_TRACE("corvane_http_server::api_counter", "request counter sample", {"family", family},
                {"metric", metric}, {"organization", labels.organization},
                {"configuration", labels.configuration}, {"environment", labels.environment},
                {"mode", labels.mode}, {"region", labels.region}, {"origin", labels.origin},
                {"value", value.value_or(1)});
  counter.add({std::string(family), std::string(metric), labels}, value.value_or(1));
}

std::string_view latency_bin(std::uint64_t elapsed_ms) {
  static constexpr std::array<std::pair<std::uint64_t, std::string_view>, 9> bins = {{
      {100, "ms_bin_100"},
      {500, "ms_bin_500"},
      {1000, "ms_bin_1000"},
      {2500, "ms_bin_2500"},
      {5000, "ms_bin_5000"},
      {10000, "ms_bin_10000"},
      {20000, "ms_bin_20000"},
      {30000, "ms_bin_30000"},
      {45000, "ms_bin_45000"},
  }};
  for (const auto& [bound, name] : bins) {
    if (elapsed_ms < bound) return name;
  }
  return "ms_bin_inf";
}

}  // namespace corvane::telemetry
