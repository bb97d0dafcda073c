#include "config/types/deny_response.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDenyResponseDoc = "Response returned when a request is denied in `enforce` mode.";

constexpr std::pair<std::string_view, std::string_view> kDenyResponseFieldDocs[] = {
    {"status", R"md(HTTP status code. Defaults to 403. Set to 404 to hide a route's existence.)md"},
    {"body", R"md(Response body. Defaults to `{"error":"forbidden"}`.)md"},
    {"headers", R"md(Extra response headers to attach (e.g. `Retry-After` for rate limits).)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DenyResponse,
                    DENY_RESPONSE_FIELDS, .doc(kDenyResponseDoc).docs(kDenyResponseFieldDocs))

}  // namespace corvane::config
