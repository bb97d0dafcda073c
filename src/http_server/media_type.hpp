#pragma once
// Media types ("type/subtype; name=value"), as read from Content-Type headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http_server {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Names in lower case; values unquoted, a charset value in lower case.
  std::vector<std::pair<std::string, std::string>> params;
  // The source text with type, subtype, parameter names and the charset value lowered and
  // everything else (other values, spacing) as sent.
  std::string normalized;

  std::optional<std::string_view> param(std::string_view name) const;
};

// Nothing when the text is not a media type (or not visible ASCII).
std::optional<MediaType> parse_media_type(std::string_view text);

}  // namespace corvane::http_server
