/*
 * Builds the answers to the liveness and readiness probes; liveness consults nothing.
 */
#include "http_server/health.hpp"

#include <string>

#include "http_server/responses.hpp"

namespace corvane::http_server {

HttpResponse handle_livez() { return health_response(200, R"({"status":"ok"})"); }

HttpResponse handle_readyz(const ReadinessProbe& probe) {
  std::optional<std::size_t> count;
  if (probe) count = probe();
  // Presence decides, not the number: a count of 0 still answers 200.
  if (!count) return health_response(503, R"({"status":"starting"})");
  return health_response(200, R"({"status":"ready","configs":)" + std::to_string(*count) + "}");
}

}  // namespace corvane::http_server
