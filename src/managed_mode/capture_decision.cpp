/*
 * Passes a finished run through a series of gates and, if it gets through, builds a record and
 * offers it to the queue. The setting and its window come first, then the fill level of the
 * process-wide bucket, then one capture taken from the organization's bucket and one from the
 * global bucket. The fill level picks how much detail is kept, and payload sizes are compared with
 * the limit only after that. The shorter overload finds the runtime, tenant and clock, then hands
 * over to the longer one.
 */
#include "managed_mode/capture_decision.hpp"

#include <boost/json/value.hpp>

#include "managed_mode/capture.hpp"
#include "managed_mode/tenant_map.hpp"

namespace corvane::managed_mode {

namespace {

// Truncation is no level of its own: it is settled later, by size, for a run that reached Full.
enum class Level { Full, MetadataOnly, Refused };

// Bounds are strict, so a fill of exactly 0.5 falls into the failures-only band. At 0.2, a failed
// run numbered 8 is kept in full and one numbered 9 is refused. Between 0.02 and 0.1 successes and
// failures alike qualify, but without payloads.
Level level_for(double fill, bool failed, std::uint64_t sequence) {
  if (fill > 0.5) return Level::Full;
  if (fill > 0.25) return failed ? Level::Full : Level::Refused;
  if (fill > 0.1) return failed && sequence % 4 == 0 ? Level::Full : Level::Refused;
  if (fill > 0.02) return Level::MetadataOnly;
  return Level::Refused;
}

std::shared_ptr<const boost::json::value> truncation_marker(std::uint64_t original,
                                                            std::uint64_t limit) {
  boost::json::object marker;
  marker.reserve(3);
  marker.emplace("_truncated", true);
  marker.emplace("_original_bytes", original);
  marker.emplace("_limit_bytes", limit);
  return std::make_shared<const boost::json::value>(std::move(marker));
}

// Reads the candidate's strings, so it has to run before they are moved into the record.
std::uint64_t metadata_bytes(const CaptureCandidate& c) {
  return kRecordOverheadBytes + c.run_uuid.size() + c.org_uuid.size() + c.config_uuid.size() +
         c.environment.size() + 2 * c.interface.size() + c.region.size() + c.transport.size() +
         (c.replay_blocked_by ? c.replay_blocked_by->size() : 0);
}

}  // namespace

CaptureOutcome record_execution_capture(CaptureRuntime& runtime, std::optional<std::uint32_t> tenant,
                                        const std::optional<config::CaptureSetting>& capture,
                                        std::uint64_t payload_limit, CaptureCandidate candidate,
                                        std::uint64_t now_ms) {
  if (!capture || !tenant) return CaptureOutcome::NotConsidered;

  config::CaptureMode mode = config::CaptureMode::Off;
  if (const auto* plain = std::get_if<config::CaptureMode>(&*capture)) {
    mode = *plain;
  } else {
    const auto& window = std::get<config::CaptureWindow>(*capture);
    // A window with neither bound skips the window state and acts like a plain mode.
    if (window.for_minutes || window.for_runs) {
      std::string key;
      key.reserve(candidate.org_uuid.size() + candidate.config_uuid.size() +
                  candidate.interface.size() + 2);
      // Each organization, configuration and interface together have their own window; the 2
      // reserved above is for the colons.
      key += candidate.org_uuid;
      key += ':';
      key += candidate.config_uuid;
      key += ':';
      key += candidate.interface;
      if (!runtime.pass_window(key, window, now_ms)) return CaptureOutcome::NotConsidered;
    }
    mode = window.mode;
  }
  if (mode == config::CaptureMode::Off) return CaptureOutcome::NotConsidered;

  // Relaxed order is enough because only a distinct number per run matters, and no other data is
  // published through it.
  const std::uint64_t sequence = runtime.decision_counter().fetch_add(1, std::memory_order_relaxed);
  auto& global = runtime.global_bucket();
  global.refill(now_ms);
  Level level = level_for(global.fill_level(), candidate.failed, sequence);

  if (level != Level::Refused) {
    // The organization pays first, so one with an empty bucket takes nothing from the global
    // bucket.
    if (!runtime.take_org_capture(candidate.org_uuid, now_ms)) {
      level = Level::Refused;
    } else {
      global.refill(now_ms);
      // Other tasks may have drained the bucket since its level was read, so this can still fail.
      if (!global.take_one()) level = Level::Refused;
    }
  }
  if (mode == config::CaptureMode::Errors && !candidate.failed) return CaptureOutcome::Refused;
  if (level == Level::Refused) return CaptureOutcome::Refused;

  ExecutionRecord record;
  CaptureOutcome outcome = CaptureOutcome::MetadataOnly;
  const std::uint64_t metadata = metadata_bytes(candidate);
  if (level == Level::Full) {
    // The limit applies to the answer and to the input alike, and the record counts both, so
    // that the in-flight budget bounds what the queue really holds.
    if (candidate.payload_bytes <= payload_limit && candidate.input_bytes <= payload_limit) {
      outcome = CaptureOutcome::Recorded;
      record.input = std::move(candidate.input);
      record.output = std::move(candidate.output);
      record.approx_bytes = candidate.payload_bytes + candidate.input_bytes + metadata;
    } else {
      outcome = CaptureOutcome::Truncated;
      // The answer's size wins when both are too large. With a limit of 1000, an answer of 400 and
      // an input of 5000, the marker reports 5000.
      const std::uint64_t original = candidate.payload_bytes > payload_limit
                                         ? candidate.payload_bytes
                                         : candidate.input_bytes;
      // The marker replaces the output and the input stays null, so neither payload is held by the
      // queue.
      record.output = truncation_marker(original, payload_limit);
      record.approx_bytes = metadata + 64;
    }
  } else {
    record.approx_bytes = metadata;
  }

  record.run_uuid = std::move(candidate.run_uuid);
  record.org_uuid = std::move(candidate.org_uuid);
  record.config_uuid = std::move(candidate.config_uuid);
  record.environment = std::move(candidate.environment);
  record.interface = std::move(candidate.interface);
  record.region = std::move(candidate.region);
  record.transport = std::move(candidate.transport);
  record.replayable = !candidate.replay_blocked_by.has_value();
  record.replay_blocked_by = std::move(candidate.replay_blocked_by);
  record.duration_ms = candidate.duration_ms;
  // The clock is read after the run, so the start is worked out backwards: 5000 less 1200 gives
  // 3800. A duration longer than the clock value gives 0 instead of wrapping around.
  record.started_at_ms = now_ms > candidate.duration_ms ? now_ms - candidate.duration_ms : 0;
  record.http_code = candidate.http_code;
  record.failed = candidate.failed;
  record.tenant = *tenant;

  // WriterFull also covers a refusal by the organization's share or the byte budget.
  if (!offer_execution_record(runtime, std::move(record))) return CaptureOutcome::WriterFull;
  return outcome;
}

CaptureOutcome record_execution_capture(const std::optional<config::CaptureSetting>& capture,
                                        std::uint64_t payload_limit, CaptureCandidate candidate) {
  if (!capture) return CaptureOutcome::NotConsidered;
  CaptureRuntime* runtime = capture_runtime();
  if (runtime == nullptr) return CaptureOutcome::NotConsidered;
  const auto tenant = capture_tenants().find(candidate.org_uuid);
  if (!tenant) return CaptureOutcome::NotConsidered;
  return record_execution_capture(*runtime, tenant, capture, payload_limit, std::move(candidate),
                                  unix_ms_now());
}

}  // namespace corvane::managed_mode
