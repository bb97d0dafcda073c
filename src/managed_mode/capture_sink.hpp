#pragma once
// The managed API's capture seam filled by execution capture: each finished inline run of an
// interface with a `capture` setting goes through the capture decision.

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "telemetry/api_counter.hpp"
#include "managed_api/request_handler.hpp"

namespace corvane::managed_mode {

// The payload limit of an organization's captured runs: the answer and the input each up to it
// are kept whole, a larger one is replaced by the truncation marker.
inline constexpr std::uint64_t kDefaultPayloadLimit = 1'048'576;

// The sink over the process's runtime and tenant map.
managed_api::CaptureSink capture_sink(std::uint64_t payload_limit = kDefaultPayloadLimit);

// The managed API's start-up hook: installs the runtime on `executor`, then gives the sink.
// The capture counters are reported into `counter` under the node's region.
managed_api::CaptureSink install_capture_for_api(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<telemetry::ApiCounter> counter,
                                                 std::string region);

}  // namespace corvane::managed_mode
