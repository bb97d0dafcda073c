#include "config/types/idempotency.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kIdempotencyDoc = R"md(Idempotency-key configuration of an HTTP action.

RFC 9110 §9.2.2: a client should not automatically retry a non-idempotent request
unless it has some means to know that the request semantics are idempotent, or to
detect that the first request was never applied. An idempotency key is that means,
being standardised as the `Idempotency-Key` header
(`draft-ietf-httpapi-idempotency-key-header`). Providers differ in the header's name
(`Idempotency-Key` at one payment provider, `PayPal-Request-Id` at another), so the
header is configurable.)md";

constexpr std::pair<std::string_view, std::string_view> kIdempotencyFieldDocs[] = {
    {"key", R"md(The key to send. When absent, the engine generates a UUID per action execution and
reuses it across that execution's retries. Set it to derive the key from the data
(such as `a|body::orderId|`) when the caller may retry the whole workflow and those
attempts should be deduplicated too; an engine-generated key covers only retries
within one execution.)md"},
    {"header", "The header that carries the key; unset means `Idempotency-Key`."},
};

}  // namespace

CORVANE_RECORD_INFO(Idempotency,
                    IDEMPOTENCY_FIELDS, .module_name("http").doc(kIdempotencyDoc).docs(kIdempotencyFieldDocs))

}  // namespace corvane::config
