#pragma once
// The OTLP ExportTraceServiceRequest body (protobuf) of one batch of spans.

#include <span>
#include <string>

#include "telemetry/resource.hpp"
#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

// One ResourceSpans with the resource and one ScopeSpans per instrumentation scope, in the order
// in which the scopes first appear in the batch.
std::string encode_export_request(const Resource& resource, std::span<const SpanData> spans);

}  // namespace corvane::telemetry
