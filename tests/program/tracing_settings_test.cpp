/*
 * Checks how tracing settings follow from an endpoint argument and a list of environment pairs,
 * how a sample ratio is parsed, and how that ratio decides on a trace id. The environment is
 * passed in as data, so these cases neither read nor change the process's own variables. Cases
 * that must succeed go through a helper that unwraps the result, while refusals call the resolver
 * directly to look at the error text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "program/tracing_settings.hpp"

namespace {

using namespace corvane::program;

// The error is streamed only when the expectation fails, so it is not read from a successful
// result. A failure then yields default settings, which lets the remaining cases still run.
TracingSettings resolve(std::string_view endpoint, const EnvironmentList& env) {
  auto settings = resolve_tracing_settings(endpoint, env);
  EXPECT_TRUE(settings.has_value()) << settings.error();
  return settings.value_or(TracingSettings{});
}

TEST(TracingSettings, EndpointResolution) {
  // The argument beats both variables, and the traces variable beats the general one. Only the
  // general one gets /v1/traces appended, with a single slash whether or not it ends in one. An
  // unparsable traces variable falls back to the default URL.
  const std::tuple<std::string_view, EnvironmentList, std::string_view> cases[] = {
      {"http://collector:4318", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://x"}},
       "http://collector:4318"},
      {"", {}, "http://localhost:4318/v1/traces"},
      {"", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1/"}}, "http://c:1/v1/traces"},
      {"", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"}}, "http://c:1/v1/traces"},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2/path"}},
       "http://t:2/path"},
      {"", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "not a uri"}}, "http://localhost:4318/v1/traces"},
  };
  for (const auto& [endpoint, env, url] : cases) EXPECT_EQ(resolve(endpoint, env).url, url) << endpoint;

  // Unlike a bad variable, a bad argument is an error.
  auto invalid = resolve_tracing_settings("not a uri", {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("invalid URI not a uri. Reason ")) << invalid.error();
}

TEST(TracingSettings, HeadersFromPrefixedAndStandardVariables) {
  // Repeated prefixes are all stripped, so the second name becomes "id"; a bare prefix leaves no
  // name and is dropped, as is a value with a line break. For "auth" the standard variable wins.
  const auto settings = resolve(
      "", {{"CORVANE_OTEL_HDR_X_TENANT", "acme"},
           {"CORVANE_OTEL_HDR_CORVANE_OTEL_HDR_ID", "7"},
           {"CORVANE_OTEL_HDR_", "dropped"},
           {"corvane_otel_hdr_LOWER", "ignored"},
           {"CORVANE_OTEL_HDR_AUTH", "Bearer%20one"},
           {"CORVANE_OTEL_HDR_BAD", "line\nbreak"},
           {"CORVANE_OTEL_HDR_RAW", "%ff"},
           {"OTEL_EXPORTER_OTLP_HEADERS", "auth=Bearer%20two, extra = 1"}});
  const std::map<std::string, std::string> expected{
      {"x_tenant", "acme"}, {"id", "7"}, {"auth", "Bearer two"}, {"raw", "%ff"}, {"extra", "1"}};
  EXPECT_EQ(settings.headers, expected);
}

TEST(TracingSettings, CompressionIsRefused) {
  // The empty string is refused too: set but empty does not count as unset.
  for (const char* value : {"gzip", "zstd", "", "br"}) {
    auto settings = resolve_tracing_settings("", {{"OTEL_EXPORTER_OTLP_COMPRESSION", value}});
    ASSERT_FALSE(settings.has_value()) << value;
    EXPECT_TRUE(settings.error().starts_with("unsupported compression algorithm '")) << value;
  }
}

TEST(TracingSettings, TimeLimitsAndRatioFallBackToDefaults) {
  // A sign is accepted but blanks are not; negative or overflowing text gives 30, while 0 is kept.
  const std::pair<const char*, std::int64_t> timeouts[] = {
      {"+10", 10}, {"-5", 30}, {" 10", 30}, {"10 ", 30}, {"99999999999999999999", 30}, {"0", 0}};
  for (const auto& [text, secs] : timeouts) {
    EXPECT_EQ(resolve("", {{"CORVANE__OTEL_EXPORT_TIMEOUT_SECS", text}}).export_timeout.count(),
              secs)
        << text;
  }
  const auto limits = resolve("", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                   {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  EXPECT_EQ(limits.request_timeout.count(), 2500);
  EXPECT_EQ(limits.schedule_delay.count(), 100);
  EXPECT_EQ(limits.max_queue_size, 2048u);
  EXPECT_EQ(limits.max_export_batch_size, 512u);

  EXPECT_EQ(parse_sample_ratio("0.25"), 0.25);
  EXPECT_EQ(parse_sample_ratio("+2.5e-1"), 0.25);
  // Parsing does not limit the range: negative, infinite and NaN ratios come through, and the
  // sampler has to cope with them.
  EXPECT_EQ(parse_sample_ratio("-1"), -1.0);
  EXPECT_TRUE(std::isinf(*parse_sample_ratio("inf")));
  EXPECT_TRUE(std::isnan(*parse_sample_ratio("nan")));
  EXPECT_EQ(parse_sample_ratio("half"), std::nullopt);
  EXPECT_EQ(parse_sample_ratio(" 0.5"), std::nullopt);
  EXPECT_EQ(parse_sample_ratio(""), std::nullopt);
  EXPECT_EQ(resolve("", {}).sample_ratio, std::nullopt);
}

TEST(RatioSampler, DecidesOnTheTraceIdsLastEightBytes) {
  std::array<std::uint8_t, 16> low{};
  std::array<std::uint8_t, 16> high{};
  high.fill(0xff);
  // Read with byte 8 as the most significant, the tail halves to 2^61 - 1, one below 0.25 * 2^63 =
  // 2^61, so 0.25 samples it and 0.2 does not.
  std::array<std::uint8_t, 16> quarter{};  // tail 0x3f.. >> 1 lies just under 0.25 * 2^63
  quarter[8] = 0x3f;
  for (std::size_t i = 9; i < 16; ++i) quarter[i] = 0xff;

  EXPECT_TRUE(ratio_samples(low, 0.25));
  EXPECT_FALSE(ratio_samples(high, 0.25));
  EXPECT_TRUE(ratio_samples(quarter, 0.25));
  EXPECT_FALSE(ratio_samples(quarter, 0.2));
  EXPECT_TRUE(ratio_samples(high, 1.0));
  EXPECT_TRUE(ratio_samples(high, 1.5));
  // Even the lowest id, whose tail is 0, is not sampled at ratio 0.
  EXPECT_FALSE(ratio_samples(low, 0.0));
  EXPECT_FALSE(ratio_samples(low, -1.0));
  EXPECT_FALSE(ratio_samples(low, NAN));
}

}  // namespace
