#include "telemetry/batch_processor.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace corvane::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

// `now + limit` without overflowing the clock for absurdly long limits.
Clock::time_point deadline_after(std::chrono::seconds limit) {
  constexpr std::chrono::seconds kLongest{100LL * 365 * 24 * 3600};
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::min(limit, kLongest));
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(BatchOptions options,
                                       std::unique_ptr<SpanExporter> exporter)
    : options_(options), exporter_(std::move(exporter)) {}

std::expected<std::unique_ptr<BatchSpanProcessor>, std::string> BatchSpanProcessor::start(
    BatchOptions options, std::unique_ptr<SpanExporter> exporter) {
  options.max_queue_size = std::max<std::size_t>(options.max_queue_size, 1);
  options.max_export_batch_size =
      std::clamp<std::size_t>(options.max_export_batch_size, 1, options.max_queue_size);
  constexpr std::chrono::milliseconds kLongestDelay{100LL * 365 * 24 * 3600 * 1000};
  options.schedule_delay =
      std::clamp(options.schedule_delay, std::chrono::milliseconds(0), kLongestDelay);
  std::unique_ptr<BatchSpanProcessor> processor(
      new BatchSpanProcessor(options, std::move(exporter)));
  auto* raw = processor.get();
  auto thread = core::NativeThread::start(core::kThreadStackSize, [raw] {
    pthread_setname_np(pthread_self(), "cx-span-export");
    raw->run();
  });
  if (!thread) return std::unexpected("cannot start the span export thread: " + thread.error());
  processor->worker_.emplace(std::move(*thread));
  return processor;
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

bool BatchSpanProcessor::on_end(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(span));
    wake = queue_.size() == 1 || queue_.size() == options_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
  return true;
}

void BatchSpanProcessor::force_flush() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  const std::uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || stopped_; });
}

std::optional<std::string> BatchSpanProcessor::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  if (!worker_) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    shutdown_deadline_ = deadline_after(options_.export_timeout);
  }
  wake_.notify_one();
  worker_->join();
  worker_.reset();
  exporter_->shutdown();
  std::lock_guard lock(mutex_);
  return last_shutdown_error_;
}

std::uint64_t BatchSpanProcessor::dropped_spans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BatchSpanProcessor::export_batch(std::unique_lock<std::mutex>& lock) {
  const std::size_t count = std::min(queue_.size(), options_.max_export_batch_size);
  std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                              std::make_move_iterator(queue_.begin() + count));
  queue_.erase(queue_.begin(), queue_.begin() + count);
  auto deadline = deadline_after(options_.export_timeout);
  if (stopping_) deadline = std::min(deadline, shutdown_deadline_);
  lock.unlock();
  auto exported = exporter_->export_spans(batch, deadline);
  if (!exported) {
    CORVANE_ERROR(kBatchTarget, "span export failed",
                  {"error", std::string_view(exported.error())},
                  {"spans", static_cast<std::uint64_t>(batch.size())});
  }
  lock.lock();
  if (stopping_) {
    last_shutdown_error_ = exported ? std::nullopt : std::optional(exported.error());
  }
}

void BatchSpanProcessor::report_drops(std::unique_lock<std::mutex>& lock) {
  if (dropped_ == dropped_reported_) return;
  const std::uint64_t total = dropped_;
  dropped_reported_ = total;
  lock.unlock();
  CORVANE_WARN(kBatchTarget, "spans dropped: the export queue is full", {"dropped_total", total});
  lock.lock();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  auto next_export = Clock::now() + options_.schedule_delay;
  while (true) {
    // An empty queue has nothing to time: sleep until a span, a flush or the shut-down comes.
    if (queue_.empty()) {
      wake_.wait(lock, [&] {
        return stopping_ || flush_requested_ > flush_done_ || !queue_.empty();
      });
      if (!stopping_ && flush_requested_ == flush_done_) continue;
    } else {
      wake_.wait_until(lock, next_export, [&] {
        return stopping_ || flush_requested_ > flush_done_ ||
               queue_.size() >= options_.max_export_batch_size;
      });
    }
    const bool drain = stopping_ || flush_requested_ > flush_done_ || Clock::now() >= next_export;
    const std::uint64_t flush_ticket = flush_requested_;
    if (drain) {
      while (!queue_.empty()) export_batch(lock);
      next_export = Clock::now() + options_.schedule_delay;
    } else {
      while (queue_.size() >= options_.max_export_batch_size) export_batch(lock);
    }
    report_drops(lock);
    if (flush_ticket > flush_done_ && drain) {
      flush_done_ = flush_ticket;
      flushed_.notify_all();
    }
    if (stopping_ && queue_.empty()) break;
  }
  stopped_ = true;
  flushed_.notify_all();
}

}  // namespace corvane::telemetry
