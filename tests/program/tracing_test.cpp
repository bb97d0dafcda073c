/*
 * Runs tracing from start to shut-down against a fake collector, then checks the state left by a
 * refused start. Only the endpoint is passed to the start call, so the other settings come from
 * the process environment and must be set before it. Both tests end with a shut-down, since the
 * tracer is reached through free functions and not through an object the test owns.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "program/tracing.hpp"
#include "telemetry/fake_collector.hpp"
#include "telemetry/proto_decode.hpp"
#include "telemetry/trace.hpp"

namespace {

using namespace corvane;
using namespace corvane::telemetry::testing;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value, 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  // Holds the callers' pointers, not copies, so the names must outlive this object; string
  // literals do.
  std::vector<const char*> names_;
};

TEST(Tracing, InitExportsThroughTheCollectorUrlAndShutdownFlushes) {
  FakeCollector collector;
  // The delay of 3600000 ms is an hour, so the span arrives because the shut-down flushes it, not
  // because a timer fired. Tenant and service name are set to conflicting values to show which one
  // wins.
  ScopedEnv env{{"CORVANE_OTEL_HDR_X_TENANT", "from-prefix"},
                {"CORVANE_OTEL_HDR_CORVANE_OTEL_HDR_ID", "7"},
                {"OTEL_EXPORTER_OTLP_HEADERS", "x_tenant=from-standard"},
                {"OTEL_SERVICE_NAME", "someone-else"},
                {"OTEL_BSP_SCHEDULE_DELAY", "3600000"}};
  ASSERT_TRUE(program::init_tracing(collector.url("/custom/traces")).has_value());
  EXPECT_TRUE(telemetry::propagator_installed());

  auto span = telemetry::start_span("cli run");
  EXPECT_TRUE(span.recording());
  span.end();
  EXPECT_EQ(program::shutdown_tracing(), std::nullopt);

  const auto requests = collector.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/custom/traces");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-protobuf");
  EXPECT_EQ(requests[0].headers.at("x_tenant"), "from-standard");
  EXPECT_EQ(requests[0].headers.at("id"), "7");
  // Field 1 is taken three times: the resource spans of the request, their resource, and its
  // attributes. The service name stays corvane-api despite OTEL_SERVICE_NAME.
  const auto resource_spans = decode(one(decode(requests[0].body), 1).bytes);
  const auto resource = key_values(decode(one(resource_spans, 1).bytes), 1);
  EXPECT_NE(std::find(resource.begin(), resource.end(),
                      std::pair<std::string, std::string>{"service.name", "s:corvane-api"}),
            resource.end());

  // Spans ended after the shut-down are dropped; a second shut-down has nothing to do.
  telemetry::start_span("late").end();
  EXPECT_EQ(program::shutdown_tracing(), std::nullopt);
  EXPECT_EQ(collector.received().size(), 1u);
}

TEST(Tracing, FailedInitKeepsThePropagatorAndRecordsNothing) {
  ScopedEnv env{{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}};
  auto result = program::init_tracing("http://127.0.0.1:1/v1/traces");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("unsupported compression algorithm '")) << result.error();
  EXPECT_TRUE(telemetry::propagator_installed());
  // Callers need no check after a failed start: spans can still be created, they just do not
  // record.
  EXPECT_FALSE(telemetry::start_span("unrecorded").recording());
  EXPECT_EQ(program::shutdown_tracing(), std::nullopt);
}

}  // namespace
