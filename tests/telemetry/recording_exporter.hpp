/*
 * Records exported batches in a log shared by the test and the processor's worker. One mutex
 * guards the log, and one condition variable serves both halves of the hold: the exporter reports
 * that it has entered, and the test answers with a release.
 */
#pragma once
// An exporter that keeps every batch it is given; it can hold its first export until released,
// so that tests can fill the queue behind a busy worker.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "telemetry/exporter.hpp"

namespace corvane::telemetry::testing {

struct ExportLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<SpanData>> batches;
  bool hold_first = false;
  bool first_entered = false;
  bool released = false;
  bool shut_down = false;

  // Takes the mutex itself, so the caller must not already hold it.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& batch : batches) {
      for (const auto& span : batch) out.push_back(span.name);
    }
    return out;
  }
  void wait_first_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class RecordingExporter final : public SpanExporter {
 public:
  explicit RecordingExporter(std::shared_ptr<ExportLog> log) : log_(std::move(log)) {}

  std::expected<void, std::string> export_spans(std::span<const SpanData> spans,
                                                std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(log_->mutex);
    // first_entered also marks the hold as used up, so later exports pass straight through.
    if (log_->hold_first && !log_->first_entered) {
      log_->first_entered = true;
      log_->changed.notify_all();
      // Waiting gives up the mutex, so the test can still read the log and call release. The batch
      // is recorded only afterwards.
      log_->changed.wait(lock, [&] { return log_->released; });
    }
    // The span only views the caller's data, so the log needs its own copies.
    log_->batches.emplace_back(spans.begin(), spans.end());
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(log_->mutex);
    log_->shut_down = true;
  }

 private:
  std::shared_ptr<ExportLog> log_;
};

}  // namespace corvane::telemetry::testing
