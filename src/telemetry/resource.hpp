#pragma once
// The resource that labels every exported span: what the SDK detects by itself, with the engine's
// service name and version set over it.

#include <optional>
#include <string_view>
#include <vector>

#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

inline constexpr std::string_view kServiceName = "corvane-api";
inline constexpr std::string_view kServiceVersion = "3.11.0";
inline constexpr std::string_view kSdkName = "corvane";
inline constexpr std::string_view kSdkLanguage = "cpp";

using Resource = std::vector<Attribute>;

// `resource_attributes` is the text of OTEL_RESOURCE_ATTRIBUTES ("key=value,..." with
// percent-encoded values; a malformed list is ignored whole), `service_name` that of
// OTEL_SERVICE_NAME. service.name and service.version are always the engine's own.
Resource build_resource(std::optional<std::string_view> service_name,
                        std::optional<std::string_view> resource_attributes);

}  // namespace corvane::telemetry
