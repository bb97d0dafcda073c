#pragma once
// The idempotency key header of an HTTP action: stable for one action execution, so that every
// retry of it carries the same key.

#include <string_view>

#include "config/types/http_request.hpp"

namespace corvane::http_client {

// Puts the key into the request's `headers` unless a header of that name (ASCII case ignored)
// is already configured. A configured key that is blank gives way to `fallback_key`.
void apply_idempotency_key(config::HttpRequest& request, std::string_view fallback_key);

}  // namespace corvane::http_client
