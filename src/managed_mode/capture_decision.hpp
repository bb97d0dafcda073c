#pragma once
// The capture decision: whether a finished managed run is recorded in full, with its payload cut
// to a marker, as metadata only or not at all. Synchronous, never waits: it runs on the request's
// task after the answer is built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "config/types/capture.hpp"

namespace corvane::managed_mode {

class CaptureRuntime;

// A finished run as its caller describes it.
struct CaptureCandidate {
  std::string run_uuid;
  std::optional<std::string> replay_blocked_by;
  std::string org_uuid;
  std::string config_uuid;
  std::string environment;
  std::string interface;
  std::string region;
  std::string transport = "http";
  std::uint64_t duration_ms = 0;
  // Size of the answer's body as compact JSON text.
  std::uint64_t payload_bytes = 0;
  // Size of the run's input as the caller measures it (the request's body and headers).
  std::uint64_t input_bytes = 0;
  std::shared_ptr<const boost::json::value> input;
  std::shared_ptr<const boost::json::value> output;
  std::uint16_t http_code = 200;
  bool failed = false;
};

enum class CaptureOutcome {
  NotConsidered,  // no setting, no runtime, no tenant, window closed or mode off
  Recorded,
  Truncated,
  MetadataOnly,
  Refused,
  WriterFull,
};

// Fixed bytes counted for a record's metadata on top of its payload.
inline constexpr std::uint64_t kRecordOverheadBytes = 256;

// Uses the process's runtime and tenant map.
CaptureOutcome record_execution_capture(const std::optional<config::CaptureSetting>& capture,
                                        std::uint64_t payload_limit, CaptureCandidate candidate);

// The same against a given runtime, tenant lookup and clock (tests and benchmarks).
CaptureOutcome record_execution_capture(CaptureRuntime& runtime, std::optional<std::uint32_t> tenant,
                                        const std::optional<config::CaptureSetting>& capture,
                                        std::uint64_t payload_limit, CaptureCandidate candidate,
                                        std::uint64_t now_ms);

}  // namespace corvane::managed_mode
