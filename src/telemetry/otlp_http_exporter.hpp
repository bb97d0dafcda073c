#pragma once
// The OTLP/HTTP span exporter: one protobuf POST per batch, over libcurl (HTTPS with the system
// CA bundle when the URL says https).

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "telemetry/exporter.hpp"
#include "telemetry/resource.hpp"

namespace corvane::telemetry {

inline constexpr std::string_view kOtlpContentType = "application/x-protobuf";

struct OtlpHttpOptions {
  std::string url;                             // posted to unchanged
  std::map<std::string, std::string> headers;  // extra request headers
  std::chrono::milliseconds request_timeout{10'000};
  Resource resource;
};

std::unique_ptr<SpanExporter> make_otlp_http_exporter(OtlpHttpOptions options);

}  // namespace corvane::telemetry
