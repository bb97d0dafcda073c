#pragma once
// Trace export set-up and shut-down.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::program {

// Resolves the export settings for `endpoint` and installs the pipeline. The span exporter is not
// part of the engine yet: once the settings resolve, the result is the error saying so, and the
// run goes on without trace export.
std::expected<void, std::string> init_tracing(std::string_view endpoint);

// Flushes and stops trace export; the shut-down's error, or nothing when none was installed.
std::optional<std::string> shutdown_tracing();

}  // namespace corvane::program
