/*
 * Drives the batching span processor through a recording exporter and checks what reaches the
 * shared export log. The schedule delay is an hour in each test, so spans leave only through a
 * full batch, a flush or a shut-down and no result hangs on the timer. The test keeps its own
 * reference to the log, because the exporter itself is handed over to the processor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "recording_exporter.hpp"
#include "telemetry/batch_processor.hpp"

namespace {

using namespace corvane::telemetry;
using namespace corvane::telemetry::testing;
using namespace std::chrono_literals;

SpanData named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

std::unique_ptr<BatchSpanProcessor> start(const std::shared_ptr<ExportLog>& log,
                                          BatchOptions options) {
  auto processor =
      BatchSpanProcessor::start(options, std::make_unique<RecordingExporter>(log));
  // EXPECT_TRUE does not leave the function, so a failed start is recorded here and reaches the
  // caller as a null pointer.
  EXPECT_TRUE(processor.has_value());
  return processor ? std::move(*processor) : nullptr;
}

TEST(BatchSpanProcessor, ShutdownExportsEverythingQueuedInBatches) {
  auto log = std::make_shared<ExportLog>();
  // The scheduled export is an hour away: only the shut-down can send these.
  auto processor = start(log, {.max_queue_size = 16, .max_export_batch_size = 4,
                               .schedule_delay = 1h, .export_timeout = 30s});
  std::vector<std::string> expected;
  // Ten spans at no more than 4 a batch need at least three exports, for example 4, 4 and 2. The
  // queue limit of 16 is not reached, so each on_end must accept its span.
  for (int i = 0; i < 10; ++i) {
    expected.push_back("s" + std::to_string(i));
    ASSERT_TRUE(processor->on_end(named(expected.back())));
  }
  EXPECT_EQ(processor->shutdown(), std::nullopt);

  EXPECT_EQ(log->names(), expected);
  for (const auto& batch : log->batches) EXPECT_LE(batch.size(), 4u);
  EXPECT_TRUE(log->shut_down);
  // After the shut-down spans are refused and a second shut-down does nothing.
  EXPECT_FALSE(processor->on_end(named("late")));
  EXPECT_EQ(processor->shutdown(), std::nullopt);
  EXPECT_EQ(log->names().size(), expected.size());
}

TEST(BatchSpanProcessor, FullQueueDropsFurtherSpansAndCountsThem) {
  auto log = std::make_shared<ExportLog>();
  log->hold_first = true;
  auto processor = start(log, {.max_queue_size = 4, .max_export_batch_size = 4,
                               .schedule_delay = 1h, .export_timeout = 30s});
  // A full batch wakes the worker, whose export is then held: the queue is empty again.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(processor->on_end(named("first" + std::to_string(i))));
  // Until the worker has taken the first four spans they still fill the queue of 4, and the second
  // group would be refused or not depending on timing.
  log->wait_first_entered();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(processor->on_end(named("second" + std::to_string(i))));
  EXPECT_FALSE(processor->on_end(named("dropped1")));
  EXPECT_FALSE(processor->on_end(named("dropped2")));
  EXPECT_EQ(processor->dropped_spans(), 2u);

  // The held export cannot finish before this, and the second group waits behind it. Together they
  // make the 8 names: 4 held and 4 queued.
  log->release();
  processor->shutdown();
  const auto names = log->names();
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dropped1"), 0);
}

TEST(BatchSpanProcessor, ForceFlushHandsOverWhatIsQueued) {
  auto log = std::make_shared<ExportLog>();
  auto processor = start(log, {.max_queue_size = 16, .max_export_batch_size = 8,
                               .schedule_delay = 1h, .export_timeout = 30s});
  processor->on_end(named("a"));
  processor->on_end(named("b"));
  // Two spans are below the batch size of 8, so only the flush sends them. The log is read
  // straight afterwards, which requires the flush to return after the export and not before.
  processor->force_flush();
  EXPECT_EQ(log->names(), (std::vector<std::string>{"a", "b"}));
  processor->force_flush();  // nothing queued: returns as well
  processor->shutdown();
}

}  // namespace
