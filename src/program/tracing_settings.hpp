#pragma once
// The settings of trace export, resolved from the --otel-endpoint value and the environment:
// the collector URL, the extra request headers, time limits and the sampling ratio.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::program {

inline constexpr std::string_view kOtelHeaderPrefix = "CORVANE_OTEL_HDR_";

struct TracingSettings {
  std::string url;
  std::map<std::string, std::string> headers;  // lower-case names
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::seconds export_timeout{30};
  std::optional<double> sample_ratio;  // nothing: every trace is sampled
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT, OTEL_SPAN_LINK_COUNT_LIMIT.
  std::size_t attribute_count_limit = 128;
  std::size_t event_count_limit = 128;
  std::size_t link_count_limit = 128;
  // OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES as found, for the resource.
  std::optional<std::string> service_name;
  std::optional<std::string> resource_attributes;
};

// The environment as (name, value) pairs in its own order.
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// The process environment, skipping entries that are not valid UTF-8.
EnvironmentList process_environment();

// Resolves the settings. Errors: "invalid URI {endpoint}. Reason {reason}" for a non-empty
// endpoint that is no URI, "unsupported compression algorithm '{...}'" when a compression
// variable is set. Everything else malformed falls back to its default.
std::expected<TracingSettings, std::string> resolve_tracing_settings(std::string_view endpoint,
                                                                     const EnvironmentList& env);

// The trace-ID ratio decision: all at 1 or more, none at 0 or less or NaN, otherwise the last
// eight bytes of the ID (big-endian) shifted right by one are below ratio * 2^63.
bool ratio_samples(const std::array<std::uint8_t, 16>& trace_id, double ratio);

// The ratio text: a decimal or exponent number with an optional sign, or inf / nan.
std::optional<double> parse_sample_ratio(std::string_view text);

}  // namespace corvane::program
