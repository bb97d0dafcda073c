#pragma once
// The batch worker: ended spans go into a bounded queue without waiting; a worker thread takes
// them out in batches and hands each batch to the exporter. A full queue drops further spans.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/native_thread.hpp"
#include "telemetry/exporter.hpp"

namespace corvane::telemetry {

struct BatchOptions {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::seconds export_timeout{30};  // the limit given to one export call
};

inline constexpr std::string_view kBatchTarget = "corvane_telemetry::batch";

class BatchSpanProcessor {
 public:
  // Starts the worker thread; its failure to start is the error.
  static std::expected<std::unique_ptr<BatchSpanProcessor>, std::string> start(
      BatchOptions options, std::unique_ptr<SpanExporter> exporter);

  ~BatchSpanProcessor();  // shuts down when that has not happened yet
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues an ended span; false when it was dropped (queue full, or shut down).
  bool on_end(SpanData span);

  // Returns once everything queued at the call has been handed to the exporter.
  void force_flush();

  // Exports what is still queued, stops the worker and shuts the exporter down. The whole drain
  // shares one export time limit, so a dead collector cannot hold the shut-down for long. The
  // error of the last failed export during the shut-down, if any; a second call does nothing.
  std::optional<std::string> shutdown();

  // Spans dropped because the queue was full.
  std::uint64_t dropped_spans() const;

 private:
  BatchSpanProcessor(BatchOptions options, std::unique_ptr<SpanExporter> exporter);
  void run();
  // Exports one batch taken from the queue; called with the lock held, releases it meanwhile.
  void export_batch(std::unique_lock<std::mutex>& lock);
  void report_drops(std::unique_lock<std::mutex>& lock);

  const BatchOptions options_;
  std::unique_ptr<SpanExporter> exporter_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point shutdown_deadline_;
  bool stopped_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_reported_ = 0;
  std::optional<std::string> last_shutdown_error_;

  std::mutex shutdown_mutex_;
  std::optional<core::NativeThread> worker_;
};

}  // namespace corvane::telemetry
