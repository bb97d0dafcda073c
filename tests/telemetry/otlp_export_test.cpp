/*
 * Sends spans over real HTTP to a collector on the loopback interface and checks both the request
 * and the reported errors. The first test goes through the whole pipeline, from provider to
 * shut-down; the others call the exporter directly, so that its result can be inspected. Request
 * bodies are decoded back into span names and resource attributes.
 */
#include <gtest/gtest.h>

#include "fake_collector.hpp"
#include "proto_decode.hpp"
#include "telemetry/otlp_http_exporter.hpp"
#include "telemetry/pipeline.hpp"
#include "telemetry/provider.hpp"
#include "telemetry/trace.hpp"

namespace {

using namespace corvane::telemetry;
using namespace corvane::telemetry::testing;
using namespace std::chrono_literals;

// The names of the spans in an ExportTraceServiceRequest body, with its resource attributes.
struct DecodedBody {
  std::vector<std::pair<std::string, std::string>> resource;
  std::vector<std::string> span_names;
};

DecodedBody decode_body(const std::string& body) {
  DecodedBody out;
  for (const auto& resource_spans : all(decode(body), 1)) {
    const auto fields = decode(resource_spans.bytes);
    // Each resource entry replaces the attributes of the one before, while span names add up over
    // all entries. With the single resource of these tests the two belong together.
    out.resource = key_values(decode(one(fields, 1).bytes), 1);
    for (const auto& scope_spans : all(fields, 2)) {
      for (const auto& span : all(decode(scope_spans.bytes), 2)) {
        out.span_names.push_back(one(decode(span.bytes), 5).bytes);
      }
    }
  }
  return out;
}

TEST(OtlpExport, PipelinePostsProtobufToTheCollectorAndFlushesOnShutdown) {
  FakeCollector collector;
  PipelineSettings settings;
  settings.url = collector.url("/v1/traces");
  settings.headers = {{"x_tenant", "acme"}};
  settings.schedule_delay = 1h;  // only the shut-down sends
  // The name passed here and the environment list are both inputs that the engine's own name must
  // win over or be merged with; the attribute checks at the end cover both.
  settings.resource = build_resource("other-name", "deployment.environment=test");
  auto provider = build_otlp_pipeline(settings);
  ASSERT_TRUE(provider.has_value()) << provider.error();

  auto span = (*provider)->start_span("GET /orders", std::nullopt, {.kind = SpanKind::Server});
  span.set_attribute("http.method", "GET");
  span.end();
  (*provider)->start_span("second", std::nullopt, {}).end();
  // Reads at once without waiting: both spans have ended, yet nothing may have been posted so far.
  EXPECT_TRUE(collector.received().empty());

  EXPECT_EQ((*provider)->shutdown(), std::nullopt);
  // The collector calls reply before it records the request, so the shut-down may return while the
  // list is still empty. Waiting for one request closes that gap.
  const auto requests = collector.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/traces");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-protobuf");
  EXPECT_EQ(request.headers.at("x_tenant"), "acme");
  EXPECT_TRUE(request.headers.contains("user-agent"));
  EXPECT_FALSE(request.headers.contains("content-encoding"));

  const auto body = decode_body(request.body);
  EXPECT_EQ(body.span_names, (std::vector<std::string>{"GET /orders", "second"}));
  // Values carry the type prefix that key_values adds, so a text attribute is looked up as "s:"
  // plus its text.
  const auto has_attribute = [&](const std::string& key, const std::string& value) {
    return std::find(body.resource.begin(), body.resource.end(), std::pair{key, value}) !=
           body.resource.end();
  };
  EXPECT_TRUE(has_attribute("service.name", "s:corvane-api"));
  EXPECT_TRUE(has_attribute("service.version", "s:3.11.0"));
  EXPECT_TRUE(has_attribute("deployment.environment", "s:test"));
  EXPECT_FALSE(has_attribute("service.name", "s:other-name"));
}

TEST(OtlpExport, RootPathAndRefusalsAreReportedAsErrors) {
  FakeCollector refusing(500);
  auto exporter = make_otlp_http_exporter({refusing.url(""), {}, 10s, {}});
  // Only the name is set and the ids stay zero; the exporter still has to post the span, since the
  // test is about the answer and not the content.
  SpanData span;
  span.name = "x";
  auto result = exporter->export_spans(std::span(&span, 1), std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(result.has_value());
  // Only the status code has to occur in the message; the wording around it is free to change.
  EXPECT_NE(result.error().find("500"), std::string::npos) << result.error();
  // A URL without a path is posted to the root.
  EXPECT_EQ(refusing.wait_for(1).front().target, "/");

  // A deadline already passed sends nothing.
  result = exporter->export_spans(std::span(&span, 1), std::chrono::steady_clock::now());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "export timed out");
  // The earlier wait_for has already seen the first request, so a count of one means that the
  // second call posted nothing.
  EXPECT_EQ(refusing.received().size(), 1u);
}

TEST(OtlpExport, UnreachableCollectorFailsTheExportOnly) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, so the port it was given no longer has it
    // listening when the export runs. Its URL without a path ends in the port number, which is
    // what remains after the fixed prefix.
    FakeCollector closed;  // takes a free port and gives it back
    port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  auto exporter = make_otlp_http_exporter({url, {}, 5s, {}});
  SpanData span;
  // The deadline bounds the wait should the connection attempt hang instead of being refused. The
  // failure must come back as a result, not as an exception.
  auto result = exporter->export_spans(std::span(&span, 1), std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(result.has_value());
}

}  // namespace
