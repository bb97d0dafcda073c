#include "managed_mode/capture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "http_server/http_types.hpp"

namespace corvane::managed_mode {

namespace {

__extension__ using Wide = __int128;

// A copy of the headers object with credential values masked; null when none needs masking.
std::optional<boost::json::object> masked_headers(const boost::json::object& headers) {
  bool any = false;
  for (const auto& member : headers) any = any || is_credential_header(member.key());
  if (!any) return std::nullopt;
  boost::json::object out;
  out.reserve(headers.size());
  for (const auto& member : headers) {
    if (is_credential_header(member.key())) {
      out.emplace(member.key(), "***");
    } else {
      out.emplace(member.key(), member.value());
    }
  }
  return out;
}

// "input" and "output": a JSON string as itself, anything else as its compact text.
void append_payload(std::string& body, std::string_view name, const boost::json::value& value,
                    bool mask_headers) {
  body += ",\"";
  body += name;
  body += "\":";
  if (value.is_string()) {
    json::append_quoted(body, value.get_string());
    return;
  }
  std::string text;
  const auto* object = value.if_object();
  const boost::json::value* headers = object ? object->if_contains("headers") : nullptr;
  if (mask_headers && headers && headers->is_object()) {
    if (auto masked = masked_headers(headers->get_object())) {
      boost::json::object copy = *object;
      copy["headers"] = std::move(*masked);
      json::append_text(text, copy);
      json::append_quoted(body, text);
      return;
    }
  }
  json::append_text(text, value);
  json::append_quoted(body, text);
}

void append_member(std::string& body, std::string_view name, std::string_view text) {
  body += ",\"";
  body += name;
  body += "\":";
  json::append_quoted(body, text);
}

void append_number(std::string& body, std::string_view name, std::uint64_t number) {
  body += ",\"";
  body += name;
  body += "\":";
  body += std::to_string(number);
}

std::mutex g_slot_mutex;
CaptureRuntime* g_runtime = nullptr;
std::atomic<CaptureRuntime*> g_runtime_fast{nullptr};

}  // namespace

bool is_credential_header(std::string_view name) { return http_server::is_credential_header(name); }

void append_execution_line(std::string& body, const ExecutionRecord& record) {
  body += "{\"run_uuid\":";
  json::append_quoted(body, record.run_uuid);
  append_member(body, "org_uuid", record.org_uuid);
  append_member(body, "config_uuid", record.config_uuid);
  append_member(body, "environment", record.environment);
  append_member(body, "interface", record.interface);
  append_member(body, "region", record.region);
  append_member(body, "transport", record.transport);
  append_number(body, "http_code", record.http_code);
  append_number(body, "duration_ms", record.duration_ms);
  append_number(body, "started_at_ms", record.started_at_ms);
  body += record.failed ? ",\"failed\":true" : ",\"failed\":false";
  body += record.replayable ? ",\"replayable\":true" : ",\"replayable\":false";
  if (record.replay_blocked_by) append_member(body, "replay_blocked_by", *record.replay_blocked_by);
  if (record.input) append_payload(body, "input", *record.input, true);
  if (record.output) append_payload(body, "output", *record.output, false);
  append_member(body, "_msg",
                record.interface + " " + std::to_string(record.http_code) + " " +
                    std::to_string(record.duration_ms) + "ms");
  append_number(body, "_time", record.started_at_ms);
  body += "}\n";
}

std::string ingestion_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) +
         "/insert/jsonline?_time_field=_time&_msg_field=_msg&_stream_fields=org_uuid,environment";
}

// ---- queue ----

std::function<void()> CaptureQueue::disarm_locked() {
  std::function<void()> wake;
  wake.swap(wake_);
  return wake;
}

bool CaptureQueue::try_push(ExecutionRecord& record) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= capacity_) return false;
    records_.push_back(std::move(record));
    if (wake_) wake = disarm_locked();
  }
  if (wake) wake();
  return true;
}

bool CaptureQueue::take(std::deque<ExecutionRecord>& out, std::size_t limit) {
  std::lock_guard lock(mutex_);
  while (limit > 0 && !records_.empty()) {
    out.push_back(std::move(records_.front()));
    records_.pop_front();
    --limit;
  }
  return closed_ && records_.empty();
}

void CaptureQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = disarm_locked();
  }
  if (wake) wake();
}

bool CaptureQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t CaptureQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

bool CaptureQueue::arm_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_ || !records_.empty()) return false;
  wake_ = std::move(wake);
  return true;
}

// ---- buckets ----

void CaptureBucket::refill(std::uint64_t now_ms) {
  std::uint64_t last = last_refill_ms.load(std::memory_order_acquire);
  if (now_ms <= last) return;
  const Wide amount = static_cast<Wide>(refill_per_second.load(std::memory_order_relaxed)) *
                          static_cast<Wide>(now_ms - last) / 1000;
  if (amount <= 0) return;
  if (!last_refill_ms.compare_exchange_strong(last, now_ms, std::memory_order_acq_rel)) return;
  const std::int64_t cap = capacity.load(std::memory_order_relaxed);
  std::int64_t current = tokens.load(std::memory_order_relaxed);
  for (;;) {
    const Wide sum = static_cast<Wide>(current) + amount;
    const std::int64_t next = sum > cap ? cap : static_cast<std::int64_t>(sum);
    if (tokens.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
  }
}

bool CaptureBucket::take_one() {
  std::int64_t current = tokens.load(std::memory_order_relaxed);
  for (;;) {
    if (current < kCaptureCost) return false;
    if (tokens.compare_exchange_weak(current, current - kCaptureCost, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

double CaptureBucket::fill_level() const {
  const std::int64_t cap = capacity.load(std::memory_order_relaxed);
  if (cap <= 0) return 0.0;
  const std::int64_t held = std::max<std::int64_t>(0, tokens.load(std::memory_order_relaxed));
  return std::clamp(static_cast<double>(held) / static_cast<double>(cap), 0.0, 1.0);
}

// ---- runtime ----

CaptureRuntime::CaptureRuntime(std::uint64_t max_inflight_bytes, std::uint64_t now_ms,
                               std::size_t queue_capacity)
    : queue_(queue_capacity),
      max_inflight_(max_inflight_bytes),
      // The totals are the budget and the queue themselves; these keep only the shares.
      org_bytes_(std::numeric_limits<std::uint64_t>::max(),
                 std::max(max_inflight_bytes / 4, kShareFloorBytes)),
      org_records_(std::numeric_limits<std::uint64_t>::max(),
                   std::max<std::uint64_t>(queue_capacity / 4, kShareFloorRecords)),
      global_(kGlobalCapacity, kGlobalRefill, now_ms) {}

bool CaptureRuntime::take_share(const Owner& owner, std::uint64_t bytes) {
  if (!org_records_.try_take(owner, 1)) return false;
  if (org_bytes_.try_take(owner, bytes)) return true;
  org_records_.give_back(owner, 1);
  return false;
}

void CaptureRuntime::give_back_share(const Owner& owner, std::uint64_t bytes) {
  org_bytes_.give_back(owner, bytes);
  org_records_.give_back(owner, 1);
}

void CaptureRuntime::release(const std::deque<ExecutionRecord>& records) {
  std::uint64_t bytes = 0;
  for (const auto& record : records) {
    bytes += record.approx_bytes;
    give_back_share(capture_owner(record.org_uuid), record.approx_bytes);
  }
  inflight_.fetch_sub(bytes, std::memory_order_acq_rel);
}

bool CaptureRuntime::take_org_capture(std::string_view org, std::uint64_t now_ms) {
  std::shared_lock lock(orgs_mutex_);
  auto it = orgs_.find(org);
  if (it == orgs_.end()) return false;
  it->second->refill(now_ms);
  return it->second->take_one();
}

void CaptureRuntime::ensure_org_buckets(const std::vector<std::string>& keys, bool only_these,
                                        std::uint64_t now) {
  {
    // Readers hold the shared lock while they use a bucket, so buckets are created and dropped
    // only under the exclusive one.
    std::unique_lock lock(orgs_mutex_);
    for (const auto& key : keys) {
      if (!orgs_.contains(key)) {
        orgs_.emplace(key, std::make_unique<CaptureBucket>(org_capacity_, org_refill_, now));
      }
    }
    if (only_these) {
      std::erase_if(orgs_, [&](const auto& entry) {
        return std::find(keys.begin(), keys.end(), entry.first) == keys.end();
      });
    }
  }
}

bool CaptureRuntime::pass_window(const std::string& key, const config::CaptureWindow& window,
                                 std::uint64_t now_ms) {
  std::lock_guard lock(windows_mutex_);
  auto [it, created] = windows_.try_emplace(key);
  auto& state = it->second;
  if (created) state.started_at_ms = now_ms;
  if (state.closed) return false;
  if (window.for_minutes) {
    const std::uint64_t age = now_ms > state.started_at_ms ? now_ms - state.started_at_ms : 0;
    if (age >= static_cast<std::uint64_t>(*window.for_minutes) * 60'000) {
      state.closed = true;
      return false;
    }
  }
  if (window.for_runs && state.runs >= *window.for_runs) {
    state.closed = true;
    return false;
  }
  ++state.runs;
  return true;
}

void CaptureRuntime::writer_ended() {
  // Notified under the lock: a waiter that sees the writer gone may destroy the runtime.
  std::lock_guard lock(writer_mutex_);
  writer_running_ = false;
  writer_cv_.notify_all();
}

bool CaptureRuntime::close_and_drain(std::chrono::milliseconds bound) {
  queue_.close();
  std::unique_lock lock(writer_mutex_);
  return writer_cv_.wait_for(lock, bound, [this] { return !writer_running_; });
}

Owner capture_owner(std::string_view org_uuid) {
  if (auto uuid = parse_uuid(org_uuid)) return Owner::organization(*uuid);
  return Owner::anonymous(org_uuid);
}

bool offer_execution_record(CaptureRuntime& runtime, ExecutionRecord record) {
  auto& inflight = runtime.inflight_bytes();
  const std::uint64_t bytes = record.approx_bytes;
  const Owner owner = capture_owner(record.org_uuid);
  auto refuse_budget = [&] {
    runtime.counters().refused_budget.fetch_add(1, std::memory_order_relaxed);
    runtime.counters().lost_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return false;
  };
  if (!runtime.take_share(owner, bytes)) return refuse_budget();
  std::uint64_t current = inflight.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t total = current > std::numeric_limits<std::uint64_t>::max() - bytes
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : current + bytes;
    if (total > runtime.max_inflight_bytes()) {
      runtime.give_back_share(owner, bytes);
      return refuse_budget();
    }
    if (inflight.compare_exchange_weak(current, total, std::memory_order_acq_rel)) break;
  }
  if (!runtime.queue().try_push(record)) {
    runtime.give_back_share(owner, bytes);
    inflight.fetch_sub(bytes, std::memory_order_acq_rel);
    runtime.counters().refused_queue.fetch_add(1, std::memory_order_relaxed);
    runtime.counters().lost_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return false;
  }
  runtime.counters().accepted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

CaptureRuntime* capture_runtime() { return g_runtime_fast.load(std::memory_order_acquire); }

bool set_capture_runtime(std::unique_ptr<CaptureRuntime> runtime) {
  std::lock_guard lock(g_slot_mutex);
  if (g_runtime != nullptr) return false;
  g_runtime = runtime.release();  // kept for the life of the process
  g_runtime_fast.store(g_runtime, std::memory_order_release);
  return true;
}

void report_capture_counters_once(const CaptureCounters& counters, CaptureCounterReport& last,
                                  telemetry::ApiCounter& counter, const std::string& region) {
  const CaptureCounterReport now{counters.accepted.load(std::memory_order_relaxed),
                                 counters.refused_budget.load(std::memory_order_relaxed),
                                 counters.refused_queue.load(std::memory_order_relaxed),
                                 counters.dropped.load(std::memory_order_relaxed),
                                 counters.lost_bytes.load(std::memory_order_relaxed)};
  const std::pair<std::string_view, std::uint64_t> gained[] = {
      {"queued", now.queued - last.queued},
      {"lost_budget", now.lost_budget - last.lost_budget},
      {"lost_queue_full", now.lost_queue_full - last.lost_queue_full},
      {"lost_flush", now.lost_flush - last.lost_flush},
      {"lost_bytes", now.lost_bytes - last.lost_bytes}};
  last = now;
  // Bytes alone never make a report: they move only with a lost record.
  if (std::none_of(gained, gained + 4, [](const auto& entry) { return entry.second != 0; })) return;
  const telemetry::ApiCounterLabels labels{"-", "-", "-", "managed", region, "writer"};
  for (const auto& [name, value] : gained) {
    if (value != 0) telemetry::record_api_counter(counter, "execution_capture", name, labels, value);
  }
}

}  // namespace corvane::managed_mode
