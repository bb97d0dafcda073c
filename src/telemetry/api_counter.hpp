#pragma once
// The request counter shared by the servers of one process: running totals of usage samples
// (interface runs started over HTTP, MCP and the managed API), each kept under a family, a metric
// and six labels. The run mode creates one and hands it to every request; recording is safe from
// many tasks at once and never fails.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::telemetry {

struct ApiCounterLabels {
  std::string organization;
  std::string configuration;
  std::string environment;
  std::string mode;    // "managed" or "unmanaged"
  std::string region;  // "unknown" when the node has none
  std::string origin;  // "http", "mcp", ...
};

class ApiCounter {
 public:
  struct Key {
    std::string family;
    std::string metric;
    ApiCounterLabels labels;
    auto tie() const {
      return std::tie(family, metric, labels.organization, labels.configuration, labels.environment,
                      labels.mode, labels.region, labels.origin);
    }
    bool operator<(const Key& other) const { return tie() < other.tie(); }
  };

  void add(Key key, std::uint64_t value);

  // The running total under a key; 0 when nothing was recorded there.
  std::uint64_t total(const Key& key) const;
  // Every total, in key order.
  std::vector<std::pair<Key, std::uint64_t>> counts() const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::uint64_t> counts_;
};

// Adds `value` (1 when none is given) to the total under family, metric and labels.
void record_api_counter(ApiCounter& counter, std::string_view family, std::string_view metric,
                        const ApiCounterLabels& labels,
                        std::optional<std::uint64_t> value = std::nullopt);

// The latency bin of a duration: the first bound the milliseconds stay below ("ms_bin_100" for
// under 100 ms, then 500, 1000, 2500, 5000, 10000, 20000, 30000, 45000), else "ms_bin_inf".
std::string_view latency_bin(std::uint64_t elapsed_ms);

}  // namespace corvane::telemetry
