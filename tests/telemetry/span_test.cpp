/*
 * Exercises spans from start to export through the process-wide provider. Each fixture installs a
 * provider over a recording exporter and removes it again, so the free functions that start spans
 * reach the provider of the running test. Spans are found in the log only after they have ended
 * and been flushed, hence the pattern of ending first and looking up by name later. The last tests
 * cover the sampler and the id generator by themselves.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "recording_exporter.hpp"
#include "telemetry/provider.hpp"
#include "telemetry/sampler.hpp"
#include "telemetry/trace.hpp"

namespace {

using namespace corvane::telemetry;
using namespace corvane::telemetry::testing;
using namespace std::chrono_literals;

// A provider over a recording exporter, installed process-wide for the test's lifetime.
struct Installed {
  std::shared_ptr<ExportLog> log = std::make_shared<ExportLog>();
  std::shared_ptr<TracerProvider> provider;

  explicit Installed(ProviderOptions options = {}) {
    // The hour-long delay and a batch size above what these tests produce leave flushing to
    // exported().
    auto processor = BatchSpanProcessor::start(
        {.max_queue_size = 64, .max_export_batch_size = 64, .schedule_delay = 1h},
        std::make_unique<RecordingExporter>(log));
    provider = TracerProvider::create(std::move(options), std::move(*processor));
    set_tracer_provider(provider);
  }
  // Uninstalls before shutting down, so that no span is started through a provider that is already
  // closing. One test shuts the provider down itself, so a second shut-down has to be harmless.
  ~Installed() {
    set_tracer_provider(nullptr);
    provider->shutdown();
  }
  std::vector<SpanData> exported() {
    // The flush must come before the lock: the exporter takes the same mutex to record a batch,
    // and holding it here would block the export that the flush waits for.
    provider->force_flush();
    std::lock_guard lock(log->mutex);
    std::vector<SpanData> out;
    for (const auto& batch : log->batches) out.insert(out.end(), batch.begin(), batch.end());
    return out;
  }
  // Flushes and copies the whole log on each call and gives the first span of that name, so names
  // should be unique within a test.
  SpanData only(std::string_view name) {
    for (auto& span : exported()) {
      if (span.name == name) return span;
    }
    ADD_FAILURE() << "no span " << name;
    return {};
  }
};

SpanContext remote_parent(std::uint8_t flags) {
  SpanContext parent;
  parent.trace_id = *trace_id_from_hex("4bf92f3577b34da6a3ce929d0e0e4736");
  parent.span_id = *span_id_from_hex("00f067aa0ba902b7");
  parent.trace_flags = flags;
  parent.trace_state = "a=1";
  parent.remote = true;
  return parent;
}

TEST(Spans, ParentsComeFromTheOptionsOrTheCurrentSpan) {
  Installed installed;
  auto root = start_span("root", {.kind = SpanKind::Server});
  EXPECT_TRUE(root.context().valid());
  EXPECT_TRUE(root.context().sampled());
  {
    // Makes the root current until the end of the block; the child gets its parent from here and
    // not from its options.
    SpanScope scope(root);
    EXPECT_EQ(current_span().context().span_id, root.context().span_id);
    auto child = start_span("child");
    EXPECT_EQ(child.context().trace_id, root.context().trace_id);
    child.end();
    // The root option overrides the current span, so a new trace begins although the scope is
    // still open.
    auto detached = start_span("detached", {.root = true});
    EXPECT_NE(detached.context().trace_id, root.context().trace_id);
    detached.end();
  }
  // With no current span the call still gives a span, one whose context is invalid.
  EXPECT_FALSE(current_span().context().valid());
  auto remote = start_span("remote", {.parent = remote_parent(kSampledFlag)});
  EXPECT_EQ(remote.context().trace_state, "a=1");
  remote.end();
  root.end();

  const auto child = installed.only("child");
  EXPECT_EQ(child.parent_span_id, root.context().span_id);
  EXPECT_FALSE(child.parent_remote);
  EXPECT_TRUE(is_zero(installed.only("root").parent_span_id));
  EXPECT_EQ(installed.only("root").kind, SpanKind::Server);
  EXPECT_TRUE(is_zero(installed.only("detached").parent_span_id));
  const auto from_remote = installed.only("remote");
  // Only the ids are compared, so the flags passed to remote_parent do not matter here.
  EXPECT_EQ(from_remote.context.trace_id, remote_parent(0).trace_id);
  EXPECT_EQ(from_remote.parent_span_id, remote_parent(0).span_id);
  EXPECT_TRUE(from_remote.parent_remote);
}

TEST(Spans, HeadersStartServerSpansAndCarryTheCurrentContextOut) {
  Installed installed;
  install_trace_context_propagator();
  // The transparent comparator lets find take a string_view without building a string. The lookup
  // returns views into this map, so its entries must outlive their use.
  std::map<std::string, std::string, std::less<>> incoming{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}};
  const auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto found = incoming.find(name);
    if (found == incoming.end()) return std::nullopt;
    return found->second;
  };
  // Sampling is decided here, not by the caller's unsampled flag.
  auto span = start_span_from_headers("GET /orders", lookup, {.kind = SpanKind::Server});
  EXPECT_TRUE(span.context().sampled());
  EXPECT_EQ(to_hex(span.context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");

  std::map<std::string, std::string> outgoing;
  {
    SpanScope scope(span);
    // Has to run inside the scope, because the headers are taken from the current span.
    inject_current_headers([&](std::string_view name, std::string_view value) {
      outgoing[std::string(name)] = std::string(value);
    });
  }
  // The trace id is the caller's and the span id is the new span's. The flags go out as 01
  // although 00 came in, since they reflect the decision made here.
  EXPECT_EQ(outgoing["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-" +
                                         to_hex(span.context().span_id) + "-01");
  span.end();
  EXPECT_TRUE(installed.only("GET /orders").parent_remote);

  // Without a traceparent the span is a root span.
  incoming.clear();
  auto fresh = start_span_from_headers("fresh", lookup);
  EXPECT_NE(to_hex(fresh.context().trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
}

TEST(Spans, AttributesEventsLinksAndStatusFollowTheirRules) {
  // Traced with these limits: "a" from the options and "b" fill the two places, so "c" counts as
  // dropped. The first event keeps "x" and drops "y", and the second event and the second link are
  // dropped.
  Installed installed(ProviderOptions{
      .limits = {.attributes = 2, .events = 1, .links = 1, .attributes_per_event = 1}});
  auto span = start_span("work", {.attributes = {{"a", std::int64_t{1}}}});
  span.set_attribute("b", "two");
  span.set_attribute("a", std::int64_t{3});  // replaces: no drop
  span.set_attribute("c", true);             // beyond the limit
  span.add_event("first", {{"x", 1.0}, {"y", 2.0}});
  span.add_event("second");
  span.add_link(remote_parent(0));
  span.add_link(remote_parent(1));
  // It does not count as dropped either: three calls leave one link and a dropped count of 1.
  span.add_link(SpanContext{});  // an invalid context is no link
  span.set_status(StatusCode::Error, "broken");
  // Going back to Unset has no effect, so the error and its description remain.
  span.set_status(StatusCode::Unset);
  span.end();
  // Once ended, a span ignores changes, and a second end must not export it again.
  span.set_attribute("after", true);
  span.end();

  const auto exported = installed.exported();
  ASSERT_EQ(exported.size(), 1u);
  const auto& data = exported.front();
  ASSERT_EQ(data.attributes.size(), 2u);
  EXPECT_EQ(data.attributes[0].key, "a");
  EXPECT_EQ(std::get<std::int64_t>(data.attributes[0].value), 3);
  EXPECT_EQ(std::get<std::string>(data.attributes[1].value), "two");
  EXPECT_EQ(data.dropped_attributes, 1u);
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].attributes.size(), 1u);
  EXPECT_EQ(data.events[0].dropped_attributes, 1u);
  EXPECT_EQ(data.dropped_events, 1u);
  EXPECT_EQ(data.links.size(), 1u);
  EXPECT_EQ(data.dropped_links, 1u);
  EXPECT_EQ(data.status, StatusCode::Error);
  EXPECT_EQ(data.status_message, "broken");
  // Equality is allowed, since the clock may not move on between start and end.
  EXPECT_LE(data.start_unix_nano, data.end_unix_nano);

  // Ok is final and carries no description.
  auto ok = start_span("ok");
  ok.set_status(StatusCode::Ok, "ignored");
  ok.set_status(StatusCode::Error, "too late");
  ok.end();
  EXPECT_EQ(installed.only("ok").status, StatusCode::Ok);
  EXPECT_EQ(installed.only("ok").status_message, "");
}

TEST(Spans, SamplerDecidesOnTheTraceIdAlone) {
  {
    // Each fixture lives in its own block, so it is uninstalled before the next one is installed.
    // A ratio of 0 wins over the parent's sampled flag, but the span still has a valid context to
    // pass on.
    Installed none(ProviderOptions{.sample_ratio = 0.0});
    auto span = start_span("unsampled", {.parent = remote_parent(kSampledFlag)});
    EXPECT_FALSE(span.recording());
    EXPECT_TRUE(span.context().valid());
    EXPECT_FALSE(span.context().sampled());
    span.end();
    EXPECT_TRUE(none.exported().empty());
  }
  {
    // A ratio above 1 has to act like 1 and sample everything.
    Installed all(ProviderOptions{.sample_ratio = 1.5});
    start_span("sampled").end();
    EXPECT_EQ(all.exported().size(), 1u);
  }
  // The ratio test reads the last eight bytes of the id.
  TraceId low{}, high{};
  // Byte 8 is the most significant of the eight: low reads as 2, far below a quarter of the range,
  // and high begins with 0xff, far above it.
  low[15] = 2;
  high[8] = 0xff;
  EXPECT_TRUE(ratio_samples(low, 0.25));
  EXPECT_FALSE(ratio_samples(high, 0.25));
}

TEST(Spans, WithoutProviderOrAfterShutdownNothingIsRecorded) {
  set_tracer_provider(nullptr);
  // Without a provider the span simply carries the parent's context on, so its span id is the
  // parent's and not a new one.
  auto bare = start_span("bare", {.parent = remote_parent(kSampledFlag)});
  EXPECT_FALSE(bare.recording());
  EXPECT_EQ(bare.context().span_id, remote_parent(0).span_id);

  Installed installed;
  auto open = start_span("open");
  installed.provider->shutdown();
  // Started before the shut-down but ended after it: the span is refused at its end, just as the
  // later one leaves no trace in the log.
  open.end();
  start_span("late").end();
  EXPECT_TRUE(installed.log->names().empty());
}

TEST(Spans, IdsAreFreshAndNeverZero) {
  std::set<SpanId> span_ids;
  std::set<TraceId> trace_ids;
  for (int i = 0; i < 1000; ++i) {
    // The sets discard duplicates, so a full thousand entries means that no id came twice.
    span_ids.insert(random_span_id());
    trace_ids.insert(random_trace_id());
  }
  EXPECT_EQ(span_ids.size(), 1000u);
  EXPECT_EQ(trace_ids.size(), 1000u);
  EXPECT_EQ(span_ids.count(SpanId{}), 0u);
}

}  // namespace
