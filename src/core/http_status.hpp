#pragma once
// The standard reason phrases of HTTP status codes.

#include <string>
#include <string_view>

namespace corvane::http_status {

// The standard reason phrase ("Not Found"), or the empty text for a code without one.
std::string_view reason_phrase(unsigned code);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned code);

}  // namespace corvane::http_status
