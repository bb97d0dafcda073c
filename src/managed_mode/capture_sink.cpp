/*
 * Turns a finished managed API run into a CaptureCandidate and passes it, with the snapshot's
 * capture setting and the payload limit, to record_execution_capture. install_capture_for_api
 * installs the process-wide runtime before it returns the sink, and the sink asks for that runtime
 * on each call instead of holding a pointer to it.
 */
#include "managed_mode/capture_sink.hpp"

#include <algorithm>

#include "managed_mode/capture.hpp"
#include "managed_mode/capture_decision.hpp"

namespace corvane::managed_mode {

managed_api::CaptureSink capture_sink(std::uint64_t payload_limit) {
  return [payload_limit](const std::string& organization,
                         std::optional<managed_api::CaptureSnapshot> snapshot,
                         managed_api::CaptureRecord record) {
    // The sink is handed out even when installation ended early on a blank URL setting, so a
    // missing runtime is a normal case here and the run is simply not captured.
    if (!snapshot || capture_runtime() == nullptr) return;
    CaptureCandidate candidate;
    candidate.run_uuid = std::move(record.run_id);
    candidate.replay_blocked_by = std::move(record.first_non_replayable);
    candidate.org_uuid = organization;
    candidate.config_uuid = std::move(record.labels.configuration);
    candidate.environment = std::move(record.labels.environment);
    candidate.interface = std::move(record.interface_name);
    candidate.region = std::move(record.labels.region);
    candidate.transport = "http";
    candidate.duration_ms = record.elapsed_ms;
    candidate.payload_bytes = record.response_size;
    candidate.input_bytes = record.request_bytes;
    candidate.input = std::move(record.request_body);
    candidate.output = std::move(record.response_body);
    // Clamped before narrowing: a status of 70000 becomes 65535, where the bare cast would wrap it
    // to 4464.
    candidate.http_code = static_cast<std::uint16_t>(std::min(record.status, 65535u));
    candidate.failed = record.failed;
    record_execution_capture(std::optional<config::CaptureSetting>(std::move(snapshot->capture)),
                             payload_limit, std::move(candidate));
  };
}

managed_api::CaptureSink install_capture_for_api(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<telemetry::ApiCounter> counter,
                                                 std::string region) {
  install_capture_runtime(executor, std::move(counter), std::move(region));
  return capture_sink();
}

}  // namespace corvane::managed_mode
