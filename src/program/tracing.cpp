#include "program/tracing.hpp"

#include "program/tracing_settings.hpp"

namespace corvane::program {

std::expected<void, std::string> init_tracing(std::string_view endpoint) {
  auto settings = resolve_tracing_settings(endpoint, process_environment());
  if (!settings) return std::unexpected(settings.error());
  return std::unexpected("no span exporter is available yet; traces for " + settings->url +
                         " are not exported");
}

std::optional<std::string> shutdown_tracing() { return std::nullopt; }

}  // namespace corvane::program
