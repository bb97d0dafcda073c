#pragma once
// Liveness and readiness probes.

#include <cstddef>
#include <functional>
#include <optional>

#include "http_server/http_types.hpp"

namespace corvane::http_server {

// The number of loaded configurations once the configuration stores exist; nothing before.
using ReadinessProbe = std::function<std::optional<std::size_t>()>;

// 200 {"status":"ok"}.
HttpResponse handle_livez();
// 200 {"status":"ready","configs":n}, or 503 {"status":"starting"} while the probe gives nothing
// (or there is no probe).
HttpResponse handle_readyz(const ReadinessProbe& probe);

}  // namespace corvane::http_server
