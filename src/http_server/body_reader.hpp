#pragma once
// The request body of an interface run in its two forms: a JSON value (multipart forms, URL-encoded
// forms, or anything else tried as JSON) and its text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::http_server {

struct ParsedRequestBody {
  std::optional<boost::json::value> value;  // absent for an empty body or a skipped JSON parse
  std::optional<std::string> raw_body;      // absent for an empty body and multipart bodies
  // The body as it came, beside `raw_body`, when it is not UTF-8 (`raw_body` then holds U+FFFD
  // for its invalid bytes): what a check verifies.
  std::optional<std::string> raw_bytes;
  bool borrowed = false;  // the JSON parse was left to the run; `raw_body` holds the exact bytes
};

struct BodyError {
  std::string message;               // the text callers log
  std::optional<std::string> cause;  // the underlying failure, when there is one
};

// Multipart bodies larger than this fail whatever the server's own limit allows.
inline constexpr std::size_t kMultipartBodyLimit = 2'097'152;

inline constexpr std::string_view kBoundaryError =
    "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// `content_type` is the Content-Type as the caller read it (empty when absent or not visible
// ASCII); it chooses the branch by case-sensitive prefix. With `borrow_mode` a body that would be
// tried as JSON is only kept as text. A body that is not JSON becomes the Base64 string of its
// bytes, which is not an error. Without `keep_raw` the text is not kept where it would be only
// for the caller (`borrow_mode` always keeps it).
std::expected<ParsedRequestBody, BodyError> read_request_body(std::string_view body,
                                                              std::string_view content_type,
                                                              bool borrow_mode,
                                                              bool keep_raw = true);

}  // namespace corvane::http_server
