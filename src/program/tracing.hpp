#pragma once
// Trace export set-up and shut-down.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::program {

// Installs the W3C trace-context propagator (first, and kept whatever follows), resolves the
// export settings for `endpoint` and installs the process-wide tracer provider with its OTLP/HTTP
// exporter and batch worker. The error is the settings' or the pipeline's; the run then goes on
// without trace export. Performs no network I/O.
std::expected<void, std::string> init_tracing(std::string_view endpoint);

// Takes the installed provider out of its slot and shuts it down (the spans still queued are
// exported first); the shut-down's error, or nothing when none was installed.
std::optional<std::string> shutdown_tracing();

}  // namespace corvane::program
