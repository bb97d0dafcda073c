/*
 * Adds the idempotency header to a request that has the setting, unless its headers already name
 * it.
 */
#include "http_client/idempotency.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"

namespace corvane::http_client {

void apply_idempotency_key(config::HttpRequest& request, std::string_view fallback_key) {
  if (!request.idempotency) return;
  const auto& cfg = *request.idempotency;
  std::string key(fallback_key);
  // Trimming only decides whether the key is blank; a key that is not goes out as configured,
  // surrounding spaces included.
  if (cfg.key && !text::trim_unicode_whitespace(*cfg.key).empty()) key = *cfg.key;
  const std::string header = cfg.header.value_or("Idempotency-Key");
  if (!request.headers) request.headers.emplace();
  for (const auto& [name, value] : *request.headers)
    if (text::equals_ascii_nocase(name, header)) return;
  request.headers->emplace(header, std::move(key));
}

}  // namespace corvane::http_client
